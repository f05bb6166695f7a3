/*
 * Lists files with readdir and stat, keeping a stack of the device and inode of each directory on
 * the current descent so that a recursive walk never re-enters an ancestor. GetFileSize and
 * GetFileName are independent one-call helpers.
 */
#include "utility/file_utils.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <utility>

namespace vantor {
namespace utility {

namespace {

// (device, inode) of each directory on the current descent path.
typedef std::vector<std::pair<dev_t, ino_t>> DirStack;

bool WalkDir(const std::string& path, std::vector<std::string>& files, bool recursive, DirStack& stack) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  struct stat self;
  // A directory whose identity cannot be read is still pushed, as (0, 0), so the pop at the end
  // always matches this push.
  if (fstat(dirfd(dir), &self) == 0) stack.emplace_back(self.st_dev, self.st_ino);
  else stack.emplace_back(0, 0);

  while (struct dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    std::string full = path + "/" + entry->d_name;
    struct stat st;
    // stat follows links, so a link to a file is listed and a link to a directory is walked;
    // entries that vanish or cannot be examined are skipped.
    if (stat(full.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      files.push_back(std::move(full));
    } else if (recursive && S_ISDIR(st.st_mode)) {
      bool on_path = false;
      for (const auto& d : stack) {
        if (d.first == st.st_dev && d.second == st.st_ino) on_path = true;
      }
      // A subdirectory that cannot be opened is skipped, and its false result is not passed up.
      if (!on_path) WalkDir(full, files, recursive, stack);
    }
  }
  stack.pop_back();
  closedir(dir);
  return true;
}

}  // namespace

uint64_t GetFileSize(const char* path) {
  if (path == nullptr || *path == '\0') return 0;
  struct stat st;
  if (lstat(path, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

size_t GetDirFiles(const std::string& path, std::vector<std::string>& files, bool recursive) {
  DirStack stack;
  if (!WalkDir(path, files, recursive, stack)) return 0;
  return files.size();
}

size_t GetFileName(const std::string& path, std::string& filename) {
  const size_t slash = path.rfind('/');
  filename = slash == std::string::npos ? path : path.substr(slash + 1);
  return 0;
}

}  // namespace utility
}  // namespace vantor
