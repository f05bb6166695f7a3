/*
 * Creates a path by recursing to its parent first, so ancestors are made from the top down; every
 * existence check uses lstat.
 */
#include "utility/path_utils.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace vantor {
namespace utility {

bool DirectoryExists(const char* pszPath) {
  if (pszPath == nullptr || pszPath[0] == '\0') return false;
  struct stat st;
  if (lstat(pszPath, &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

std::string GetDirectory(const char* pszPath) {
  if (pszPath == nullptr || pszPath[0] == '\0') return std::string();
  const char* slash = strrchr(pszPath, '/');
  if (slash == nullptr) return std::string();
  return std::string(pszPath, static_cast<size_t>(slash - pszPath));
}

bool CreateDirectory(const char* pszPath) {
  if (pszPath == nullptr || pszPath[0] == '\0') return false;
  if (DirectoryExists(pszPath)) return true;
  std::string parent = GetDirectory(pszPath);
  // "" (no slash: the current directory) and "/" parents always exist.
  if (!parent.empty() && !CreateDirectory(parent.c_str())) return false;
  if (mkdir(pszPath, 0755) == 0) return true;
  // A mkdir that fails with EEXIST still succeeds when the entry is a directory, as when another
  // process made it in between; an existing entry of another kind gives false.
  return errno == EEXIST && DirectoryExists(pszPath);
}

}  // namespace utility
}  // namespace vantor
