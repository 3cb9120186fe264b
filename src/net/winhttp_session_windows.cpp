#include "net/internal/winhttp_session_windows.hpp"

#include "base/syserror_windows.hpp"
#include "base/text.hpp"
#include "base/utf_windows.hpp"
#include "net/internal/winhttp_async_windows.hpp"
#include "net/internal/winhttp_trust_windows.hpp"
#include "net/url.hpp"

namespace tw::net::winhttp {

Result<std::string> sessionProxy(const ProxyChoice& proxy) {
  auto endpoint = proxyEndpoint(proxy, 80);
  if (!endpoint) return Unexpected(endpoint.error());
  // A named proxy takes no credentials: they would be dropped unsaid.
  if (!endpoint->credentials.empty()) {
    return Unexpected(Error(std::string(proxy.variable) +
                            ": credentials in a proxy setting are not supported here"));
  }
  return hostAndPort(endpoint->host, endpoint->port);
}

Result<SharedHandle> openSession(std::string_view proxy, TlsVersion minTls) {
  std::wstring wideProxy = toWide(proxy);
  HINTERNET raw = !proxy.empty()
                      ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, wideProxy.c_str(),
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                      : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!raw) return Unexpected(wrap("opening a WinHTTP session", lastWin32Error()));
  SharedHandle session(raw, HandleCloser{});

  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (minTls == TlsVersion::tls12) protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  if (!WinHttpSetOption(raw, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    // Systems without TLS 1.3 refuse its flag; a TLS 1.2 floor still works.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (minTls == TlsVersion::tls13 ||
        !WinHttpSetOption(raw, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      return Unexpected(
          wrap(std::string("enabling ") + versionName(minTls) + " and later", lastWin32Error()));
    }
  }
  constexpr DWORD kNotifications = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                   WINHTTP_CALLBACK_FLAG_HANDLES |
                                   WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;
  if (WinHttpSetStatusCallback(raw, statusCallback, kNotifications, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK) {
    return Unexpected(wrap("setting the WinHTTP status callback", lastWin32Error()));
  }
  return session;
}

Error configureRequest(HINTERNET request, std::chrono::milliseconds timeout,
                       const RootStore* roots) {
  // WinHTTP's own limits only back up the caller's context, which ends the
  // exchange first; without a limit a stream may stay idle for as long as
  // the context allows (a model can take minutes to load).
  int limit = timeout.count() > 0 ? static_cast<int>(timeout.count()) + 1000 : 0;
  if (!WinHttpSetTimeouts(request, limit, limit > 0 ? limit : 60000, limit, limit)) {
    return wrap("setting time limits", lastWin32Error());
  }
  DWORD responseLimit = limit > 0 ? static_cast<DWORD>(limit) : INFINITE;
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseLimit,
                   sizeof responseLimit);  // a backstop only; not every version has it

  // Requests go out as the caller wrote them: no cookie jar, no credentials.
  DWORD disable = WINHTTP_DISABLE_COOKIES;
  if (!WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable)) {
    return wrap("disabling cookies", lastWin32Error());
  }
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);

  // The client follows redirects itself (WinHttpClient::send): each hop is
  // a request of its own, checked before anything goes to it.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy)) {
    return wrap("disabling redirects", lastWin32Error());
  }
  bool custom = hasCustomAnchors(roots);
  if (custom) {
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags)) {
      return wrap("tls: setting up the check of custom trust anchors", lastWin32Error());
    }
  }
  return {};
}

}  // namespace tw::net::winhttp
