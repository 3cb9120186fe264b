#include "base/fs_windows.hpp"

#include <windows.h>

#include <memory>

#include "base/fs.hpp"
#include "base/handle_windows.hpp"
#include "base/random.hpp"
#include "base/syserror.hpp"
#include "base/syserror_windows.hpp"
#include "base/text.hpp"
#include "base/utf_windows.hpp"

namespace tw {

namespace {

Error pathLastError(std::string_view op, std::string_view path) {
  return pathError(op, path, lastWin32Error());
}

// Volume serial number and file index: the identity of a file or folder.
struct FileId {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  bool operator==(const FileId&) const = default;
};

bool fileId(const std::wstring& path, FileId& id) {
  // Backup semantics let CreateFileW open a folder; no access right is
  // needed to read its identity.
  UniqueHandle h(CreateFileW(path.c_str(), 0,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return false;
  id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

}  // namespace

Result<std::string> readFile(std::string_view path) {
  UniqueHandle h(CreateFileW(toWide(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Unexpected(pathLastError("open", path));
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return Unexpected(pathLastError("read", path));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Error writeNewFile(std::string_view path, std::string_view data, unsigned mode) {
  return writeNewFile(path, data, mode, nullptr);
}

Error writeNewFile(std::string_view path, std::string_view data, unsigned mode,
                   SECURITY_ATTRIBUTES* security) {
  const DWORD attributes = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // Readers may look while it is written; a second writer may not. A
  // reparse point (a link) standing at path is the file CREATE_NEW finds,
  // so it fails instead of following it.
  UniqueHandle h(CreateFileW(toWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, security,
                             CREATE_NEW, attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return pathLastError("open", path);
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!WriteFile(h.get(), data.data(), chunk, &n, nullptr)) return pathLastError("write", path);
    data.remove_prefix(n);
  }
  // A file put in place by a rename must not turn up empty after a crash.
  if (!FlushFileBuffers(h.get())) return pathLastError("sync", path);
  return {};
}

Error makeDir(std::string_view path, unsigned) {
  if (!CreateDirectoryW(toWide(path).c_str(), nullptr)) return pathLastError("mkdir", path);
  return {};
}

Error renameReplace(std::string_view from, std::string_view to) {
  std::wstring wfrom = toWide(from), wto = toWide(to);
  // Windows refuses to replace a file while another handle on it is being
  // opened or closed (a reader of the same secret file in another process
  // or thread): those are brief, so the replace is tried again for up to
  // about a second before the refusal counts.
  BOOL moved = FALSE;
  for (int attempt = 0; attempt < 50; ++attempt) {
    moved =
        MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    DWORD err = moved ? ERROR_SUCCESS : GetLastError();
    if (moved || (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION)) break;
    Sleep(20);
    SetLastError(err);
  }
  if (!moved) {
    std::string both(from);
    both.append(" ").append(to);
    return pathLastError("rename", both);
  }
  return {};
}

Error removeFile(std::string_view path) {
  if (!DeleteFileW(toWide(path).c_str())) return pathLastError("remove", path);
  return {};
}

namespace {
HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

Error NewFile::write(std::string_view data) {
  if (handle_ == -1) return pathError("write", path_, win32Error(ERROR_INVALID_HANDLE));
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!WriteFile(asHandle(handle_), data.data(), chunk, &n, nullptr)) {
      return pathLastError("write", path_);
    }
    data.remove_prefix(n);
  }
  return {};
}

Error NewFile::sync() {
  if (handle_ == -1) return pathError("sync", path_, win32Error(ERROR_INVALID_HANDLE));
  if (!FlushFileBuffers(asHandle(handle_))) return pathLastError("sync", path_);
  return {};
}

Error NewFile::close() {
  if (handle_ == -1) return {};
  HANDLE h = asHandle(handle_);
  handle_ = -1;
  if (!CloseHandle(h)) return pathLastError("close", path_);
  return {};
}

Result<std::unique_ptr<NewFile>> createTemp(std::string_view dir, std::string_view prefix,
                                            unsigned) {
  for (int attempt = 0;; ++attempt) {
    auto random = randomBytes(8);
    if (!random) return Unexpected(random.error());
    std::string path = joinPath(dir, std::string(prefix) + hexEncode(*random));
    // CREATE_NEW fails on any existing name, a link or junction included;
    // the file inherits the folder's access list. Others may read it while
    // it is written, nobody else may write it.
    HANDLE h = CreateFileW(toWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      return std::make_unique<NewFile>(std::move(path), reinterpret_cast<std::intptr_t>(h));
    }
    DWORD err = GetLastError();
    if ((err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) || attempt >= 100) {
      return Unexpected(pathError("create", path, win32Error(err)));
    }
  }
}

Error setMode(std::string_view path, unsigned mode) {
  std::wstring w = toWide(path);
  DWORD attributes = GetFileAttributesW(w.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return pathLastError("chmod", path);
  DWORD wanted = (mode & 0200) ? (attributes & ~FILE_ATTRIBUTE_READONLY)
                               : (attributes | FILE_ATTRIBUTE_READONLY);
  if (wanted == attributes) return {};
  if (!SetFileAttributesW(w.c_str(), wanted)) return pathLastError("chmod", path);
  return {};
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !isPathSeparator(out.back()) && out.back() != ':') out.push_back('\\');
  out.append(name);
  return out;
}

bool isDir(std::string_view path) {
  DWORD a = GetFileAttributesW(toWide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool isPathSeparator(char c) { return c == '/' || c == '\\'; }

std::size_t volumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  // \\server\share: two separators, a server name, a separator, a share.
  if (path.size() >= 3 && isPathSeparator(path[0]) && isPathSeparator(path[1]) &&
      !isPathSeparator(path[2])) {
    std::size_t i = 3;
    while (i < path.size() && !isPathSeparator(path[i])) ++i;
    if (i + 1 >= path.size() || isPathSeparator(path[i + 1])) return 0;
    ++i;
    while (i < path.size() && !isPathSeparator(path[i])) ++i;
    return i;
  }
  return 0;
}

Result<std::string> absPath(std::string_view path) {
  std::wstring w = toWide(path);
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return Unexpected(pathLastError("abspath", path));
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size()) return Unexpected(pathLastError("abspath", path));
  out.resize(n);
  return toUtf8(out);
}

bool isWorkingDir(std::string_view dir) {
  FileId a, b;
  return isDir(dir) && fileId(toWide(dir), a) && fileId(L".", b) && a == b;
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::string dir = toUtf8(std::wstring_view(buf, n));
  while (dir.size() > volumeNameLength(dir) + 1 && isPathSeparator(dir.back())) dir.pop_back();
  return dir;
}

Result<std::string> hostName() {
  DWORD n = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n == 0) return Unexpected(wrap("host name", lastWin32Error()));
  std::wstring name(n, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &n)) {
    return Unexpected(wrap("host name", lastWin32Error()));
  }
  name.resize(n);
  return toUtf8(name);
}

}  // namespace tw
