// Directory helpers used at start-up and by the components that keep files
// (cache store, log directory). Stateless; any thread.
#pragma once

#include <string>

namespace vantor {
namespace utility {

// Creates the directory and its missing parents (mode 0755). True when it
// exists afterwards; false for a null or empty path or a failed creation.
bool CreateDirectory(const char* pszPath);
// True when the path names a directory (a symbolic link does not count).
bool DirectoryExists(const char* pszPath);
// The text before the last "/", or empty.
std::string GetDirectory(const char* pszPath);

}  // namespace utility
}  // namespace vantor
