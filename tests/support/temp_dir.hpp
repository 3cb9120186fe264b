#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace tw::testing {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the test ends. path() is UTF-8 with the platform's separators.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    std::error_code ec;
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() /
                       ("tw-test-" + std::to_string(rd()) + std::to_string(rd()));
      if (std::filesystem::create_directory(candidate, ec)) {
        dir_ = candidate;
        return;
      }
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  bool ok() const { return !dir_.empty(); }
  std::string path() const { return toUtf8(dir_); }
  // name joined to the folder with the platform's separator.
  std::string join(const std::string& name) const {
    return toUtf8(dir_ / std::filesystem::path(std::u8string(name.begin(), name.end())));
  }

  static std::string toUtf8(const std::filesystem::path& p) {
    std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
  }

 private:
  std::filesystem::path dir_;
};

// Writes text as the whole content of the file at path (UTF-8), creating or
// truncating it: a fixture's way to put a file in place.
inline bool writeText(const std::string& path, std::string_view text) {
  std::ofstream out(std::filesystem::path(std::u8string(path.begin(), path.end())),
                    std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

// Makes dir the working folder for one test and restores the old one.
class WorkingDirGuard {
 public:
  explicit WorkingDirGuard(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(std::filesystem::path(std::u8string(dir.begin(), dir.end())));
  }
  WorkingDirGuard(const WorkingDirGuard&) = delete;
  WorkingDirGuard& operator=(const WorkingDirGuard&) = delete;
  ~WorkingDirGuard() {
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
  }

 private:
  std::filesystem::path saved_;
};

}  // namespace tw::testing
