// Test support: a temporary directory removed with its contents.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace mb::test {

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // Made in `parent` instead of the system's folder for temporary files.
  explicit TempDir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "marrowby-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace mb::test
