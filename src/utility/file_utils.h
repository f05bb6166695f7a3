// File helpers of the cache store: the size of a file, the listing of the
// regular files below a directory, and the last component of a path.
// Stateless free functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantor {
namespace utility {

// Size in bytes of the file at path, without following a symbolic link; 0 when
// it cannot be examined or path is null or empty.
uint64_t GetFileSize(const char* path);

// Appends path + "/" + name for every regular file of the directory (links are
// followed to learn the kind), in listing order, skipping "." and "..". With
// recursive, a subdirectory is walked depth first where it is listed; a
// directory already being walked higher up (a link cycle) is not entered again.
// Returns files.size() afterwards, or 0 when path cannot be opened.
size_t GetDirFiles(const std::string& path, std::vector<std::string>& files, bool recursive);

// filename = the text after the last "/" (the whole path without one). Returns 0.
size_t GetFileName(const std::string& path, std::string& filename);

}  // namespace utility
}  // namespace vantor
