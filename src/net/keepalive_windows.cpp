// clang-format off
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>
// clang-format on

#include "base/syserror_windows.hpp"
#include "net/internal/keepalive.hpp"

namespace tw::net {

namespace {

// The options' numbers, which MinGW's headers lack (ws2ipdef.h in the
// Windows SDK).
constexpr int kTcpMaxRt = 5;
constexpr int kTcpKeepCnt = 16;

}  // namespace

Error applyKeepAlive(std::uintptr_t socket, const KeepAlive& k) {
  const SOCKET s = static_cast<SOCKET>(socket);
  // Every Windows takes idle time and interval this way; the number of
  // probes is the system's (10), so the interval is what bounds the wait
  // after the idle time.
  tcp_keepalive settings{};
  settings.onoff = 1;
  settings.keepalivetime = static_cast<ULONG>(k.idle.count() * 1000);
  settings.keepaliveinterval = static_cast<ULONG>(k.interval.count() * 1000);
  DWORD returned = 0;
  if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned, nullptr,
               nullptr) != 0) {
    return wrap("SIO_KEEPALIVE_VALS", win32Error(static_cast<DWORD>(WSAGetLastError())));
  }
  // Windows 10 1703 and later count probes and bound unacknowledged data
  // (in seconds); older systems refuse the options, and the keep-alive
  // alone must then do.
  DWORD count = static_cast<DWORD>(k.count);
  (void)setsockopt(s, IPPROTO_TCP, kTcpKeepCnt, reinterpret_cast<const char*>(&count),
                   sizeof count);
  DWORD maxrt = static_cast<DWORD>(k.unacknowledged.count());
  (void)setsockopt(s, IPPROTO_TCP, kTcpMaxRt, reinterpret_cast<const char*>(&maxrt),
                   sizeof maxrt);
  return {};
}

}  // namespace tw::net
