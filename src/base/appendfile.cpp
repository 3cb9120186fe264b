#include "base/appendfile.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include "base/internal/append_file.hpp"

namespace tw {

namespace {

class RotatingWriter final : public Writer {
 public:
  RotatingWriter(std::string path, unsigned mode, LogRotation rotation, appendfile::Opened file)
      : path_(std::move(path)),
        mode_(mode),
        rotation_(rotation),
        file_(std::move(file.writer)),
        size_(file.size),
        rotateAt_(rotation.maxBytes) {}

  Error write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (size_ > 0 && size_ + data.size() > rotateAt_) {
      if (rotate()) {
        rotateAt_ = rotation_.maxBytes;
      } else {
        rotateAt_ = size_ + std::max<std::uint64_t>(rotation_.maxBytes / 16, 1);
      }
    }
    if (Error e = file_->write(data)) return e;
    size_ += data.size();
    return {};
  }

 private:
  std::string slot(int n) const { return path_ + "." + std::to_string(n); }

  // Frees path.<n>: moves what stands there one place up, the last place
  // removed.
  bool makeRoom(int n) {
    const std::string name = slot(n);
    if (!appendfile::exists(name)) return true;
    if (n >= rotation_.keep) return !appendfile::remove(name);
    return makeRoom(n + 1) && !appendfile::rename(name, slot(n + 1));
  }

  // On failure the current file stays in use: a line may land in a full
  // file, but none is lost.
  bool rotate() {
    if (!makeRoom(1)) return false;
    // Missing when an earlier try moved it but could not open a new one, or
    // when someone removed it.
    if (appendfile::exists(path_) && appendfile::rename(path_, slot(1))) return false;
    auto fresh = appendfile::open(path_, mode_);
    // The old file, now path.1, takes the lines until a later try opens one.
    if (!fresh) return false;
    file_ = std::move(fresh->writer);
    size_ = fresh->size;
    return true;
  }

  std::mutex mu_;
  const std::string path_;
  const unsigned mode_;
  const LogRotation rotation_;
  std::shared_ptr<Writer> file_;
  std::uint64_t size_;
  std::uint64_t rotateAt_;
};

}  // namespace

Result<std::shared_ptr<Writer>> openAppend(std::string_view path, unsigned mode) {
  auto opened = appendfile::open(path, mode);
  if (!opened) return Unexpected(opened.error());
  return std::move(opened->writer);
}

Result<std::shared_ptr<Writer>> openRotatingAppend(std::string_view path, unsigned mode,
                                                   LogRotation rotation) {
  rotation.keep = std::max(rotation.keep, 1);
  auto opened = appendfile::open(path, mode);
  if (!opened) return Unexpected(opened.error());
  return std::shared_ptr<Writer>(
      std::make_shared<RotatingWriter>(std::string(path), mode, rotation, std::move(*opened)));
}

}  // namespace tw
