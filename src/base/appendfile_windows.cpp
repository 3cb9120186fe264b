#include <windows.h>

#include <algorithm>

#include "base/appendfile.hpp"
#include "base/handle_windows.hpp"
#include "base/syserror.hpp"
#include "base/syserror_windows.hpp"
#include "base/utf_windows.hpp"

namespace tw {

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

Result<std::shared_ptr<Writer>> openAppend(std::string_view path, unsigned) {
  // Append access alone: the system puts every write at the end of the file.
  UniqueHandle h(CreateFileW(toWide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Unexpected(pathError("open", path, lastWin32Error()));
  return std::make_shared<AppendWriter>(std::move(h));
}

}  // namespace tw
