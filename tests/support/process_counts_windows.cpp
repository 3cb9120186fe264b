// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <vector>

#include "support/process_counts.hpp"

namespace tw::testing {

namespace {

// The system's list of every open handle, counted for this process. Wine
// answers GetProcessHandleCount with 0 but keeps this list.
long handlesFromSystemList() {
  struct Entry {
    PVOID object;
    ULONG_PTR pid;
    ULONG_PTR handle;
    ULONG access;
    USHORT creatorBackTrace;
    USHORT type;
    ULONG attributes;
    ULONG reserved;
  };
  struct List {
    ULONG_PTR count;
    ULONG_PTR reserved;
    Entry entries[1];
  };
  constexpr ULONG kSystemExtendedHandleInformation = 64;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  using QueryFn = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<QueryFn>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation"));
  if (!query) return -1;
  std::vector<ULONG_PTR> buf(1 << 16);
  for (;;) {
    ULONG needed = 0;
    LONG status = query(kSystemExtendedHandleInformation, buf.data(),
                        static_cast<ULONG>(buf.size() * sizeof(ULONG_PTR)), &needed);
    if (status == kInfoLengthMismatch) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (status < 0) return -1;
    break;
  }
  const auto* list = reinterpret_cast<const List*>(buf.data());
  const ULONG_PTR self = GetCurrentProcessId();
  long n = 0;
  for (ULONG_PTR i = 0; i < list->count; ++i) n += list->entries[i].pid == self;
  return n;
}

}  // namespace

ProcessCounts processCounts() {
  ProcessCounts c;
  DWORD handles = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &handles) && handles > 0) {
    c.handles = static_cast<long>(handles);
  } else {
    c.handles = handlesFromSystemList();
  }
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    THREADENTRY32 e{};
    e.dwSize = sizeof e;
    long n = 0;
    const DWORD self = GetCurrentProcessId();
    if (Thread32First(snap, &e)) {
      do {
        n += e.th32OwnerProcessID == self;
      } while (Thread32Next(snap, &e));
    }
    CloseHandle(snap);
    c.threads = n;
  }
  return c;
}

}  // namespace tw::testing
