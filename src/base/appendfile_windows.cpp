#include <windows.h>

#include <algorithm>
#include <string>

#include "base/appendfile.hpp"
#include "base/handle_windows.hpp"
#include "base/internal/append_file.hpp"
#include "base/syserror.hpp"
#include "base/syserror_windows.hpp"
#include "base/utf_windows.hpp"

namespace tw::appendfile {

namespace {

class AppendWriter final : public Writer {
 public:
  explicit AppendWriter(UniqueHandle h) : h_(std::move(h)) {}
  Error write(std::string_view data) override {
    while (!data.empty()) {
      DWORD n = 0;
      DWORD size = static_cast<DWORD>(std::min<std::size_t>(data.size(), MAXDWORD));
      if (!WriteFile(h_.get(), data.data(), size, &n, nullptr)) return lastWin32Error();
      data.remove_prefix(n);
    }
    return {};
  }

 private:
  UniqueHandle h_;
};

}  // namespace

Result<Opened> open(std::string_view path, unsigned) {
  // Append access alone: the system puts every write at the end of the file.
  // Sharing deletion lets the file be renamed while it is open, by this
  // writer's rotation or by anyone else.
  UniqueHandle h(CreateFileW(toWide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Unexpected(pathError("open", path, lastWin32Error()));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size)) return Unexpected(pathError("stat", path, lastWin32Error()));
  return Opened{std::make_shared<AppendWriter>(std::move(h)),
                static_cast<std::uint64_t>(size.QuadPart)};
}

bool exists(std::string_view path) {
  return GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Error rename(std::string_view from, std::string_view to) {
  // No MOVEFILE_REPLACE_EXISTING: a file at to stays as it is; and no
  // write-through, which would wait for the disk.
  if (!MoveFileExW(toWide(from).c_str(), toWide(to).c_str(), 0)) {
    return pathError("rename", std::string(from) + " " + std::string(to), lastWin32Error());
  }
  return {};
}

Error remove(std::string_view path) {
  if (!DeleteFileW(toWide(path).c_str())) return pathError("remove", path, lastWin32Error());
  return {};
}

}  // namespace tw::appendfile
