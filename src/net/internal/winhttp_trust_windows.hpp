#pragma once

// Private to the Windows HTTP client: what it trusts. WinHTTP checks the
// server against the system's anchors itself, but takes no anchors
// besides them: with anchors of our own (TW_CA_FILE's) it lets an unknown
// authority through and the server's chain is judged here, once the
// handshake is done, by the same check as every other connection's (the
// system's and our anchors). So is the TLS floor that WinHTTP's own option
// does not prove.

#include <windows.h>
#include <winhttp.h>

#include <string_view>

#include "base/error.hpp"
#include "net/tls.hpp"

namespace tw::net::winhttp {

// "TLS 1.2", "TLS 1.3".
const char* versionName(TlsVersion v);

// True when there are anchors of our own, besides the system's or alone.
bool hasCustomAnchors(const RootStore* roots);

// Checks the TLS connection of request once it is up, before anything but
// the request line and headers went out: the negotiated version against
// minTls and, with custom anchors, the server's chain against them (and the
// system's, unless they stand alone) and its name against host.
Error checkServer(HINTERNET request, std::string_view host, TlsVersion minTls,
                  const RootStore* roots);

// A failed call as an error; certificate problems are spelled out.
Error callError(DWORD code, DWORD secureFailureFlags);

}  // namespace tw::net::winhttp
