// Every file of a folder with its bytes, size, mode and modification time,
// to prove that a read left the folder exactly as it was.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/files.h"

namespace mb::legacy::test {

struct FileState {
  std::string bytes;  // the target's text for a symbolic link, empty for others
                      // that are not regular files
  off_t size = 0;
  mode_t mode = 0;
  long long mtimeNs = 0;
  bool operator==(const FileState&) const = default;
};

inline std::map<std::string, FileState> folderState(const std::filesystem::path& folder) {
  std::map<std::string, FileState> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    FileState f;
    f.size = st.st_size;
    f.mode = st.st_mode;
    f.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (S_ISLNK(st.st_mode)) f.bytes = std::filesystem::read_symlink(entry.path()).string();
    if (S_ISREG(st.st_mode)) f.bytes = mb::test::readFile(entry.path());
    out[entry.path().filename().string()] = f;
  }
  return out;
}

}  // namespace mb::legacy::test
