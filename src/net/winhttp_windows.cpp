/*
 * Runs WinHTTP in asynchronous mode and turns its callbacks into results that a caller can block
 * on, with proxy choice, request settings and server checks around that. openSession installs
 * statusCallback, and adoptRequest ties a request handle to an AsyncState, whose mutex guards the
 * handle, the count of calls using it and the latest result. Each call is armed before it starts;
 * wait() then returns once onStatus records a completion or the state is closed. With custom trust
 * anchors, configureRequest relaxes WinHTTP's own authority check before sending, so checkServer
 * has to run after the handshake to make up for it.
 */
#include "net/winhttp_windows.hpp"

// clang-format off
#include <wincrypt.h>
#include <schannel.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "base/syserror_windows.hpp"
#include "base/text.hpp"
#include "base/utf_windows.hpp"
#include "net/rootstore.hpp"
#include "net/url.hpp"

namespace tw::net::winhttp {

namespace {

// Not in MinGW's winhttp.h yet: the connection's SChannel information
// (Windows 10 build 20348 and later).
constexpr DWORD kOptionSecurityInfo = 151;

// The context is the value adoptRequest stored on the request handle. It is a bare pointer, valid
// here because handleHold_ keeps the state alive until the handle reports that it is closing.
void CALLBACK statusCallback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                             DWORD length) {
  // Session and connection handles carry no context: nothing waits on them.
  if (auto* state = reinterpret_cast<AsyncState*>(context)) state->onStatus(status, info, length);
}

struct StoreCloser {
  void operator()(HCERTSTORE s) const noexcept { CertCloseStore(s, 0); }
};
using UniqueStore = std::unique_ptr<void, StoreCloser>;

struct CertCloser {
  void operator()(PCCERT_CONTEXT c) const noexcept { CertFreeCertificateContext(c); }
};
using UniqueCert = std::unique_ptr<const CERT_CONTEXT, CertCloser>;

struct ChainCloser {
  void operator()(PCCERT_CHAIN_CONTEXT c) const noexcept { CertFreeCertificateChain(c); }
};
using UniqueChain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainCloser>;

// The PEM anchors as an in-memory certificate store.
Result<UniqueStore> anchorStore(std::string_view pem) {
  // A memory store starts empty and is never written to the system's stores, so the anchors count
  // for this check alone.
  UniqueStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) return Unexpected(wrap("tls: opening a certificate store", lastWin32Error()));
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  // The body moves pos past each END marker, so the next search resumes behind the block just
  // read. Text between blocks is skipped.
  for (std::size_t pos = pem.find(kBegin); pos != std::string_view::npos;
       pos = pem.find(kBegin, pos)) {
    std::size_t end = pem.find(kEnd, pos);
    // A block without its END marker stops the scan; certificates added before it are kept.
    if (end == std::string_view::npos) break;
    std::string_view block = pem.substr(pos, end + kEnd.size() - pos);
    pos = end + kEnd.size();
    // The first call has no buffer and only reports the decoded length; the second fills der and
    // sets size to the bytes written.
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      return Unexpected(wrap("tls: decoding a trust anchor", lastWin32Error()));
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr) ||
        !CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                          CERT_STORE_ADD_ALWAYS, nullptr)) {
      return Unexpected(wrap("tls: decoding a trust anchor", lastWin32Error()));
    }
    ++added;
  }
  // Input without a single complete block is an error of its own, which tells a wrong anchor file
  // apart from a server that fails the check.
  if (added == 0) return Unexpected(Error("tls: no certificate among the trust anchors"));
  return store;
}

// Tests run from newest to oldest, so the highest version wins if several bits are set. Each
// SP_PROT mask covers both the client and the server bit.
std::string protocolName(DWORD protocol) {
  if (protocol & SP_PROT_TLS1_3) return "TLS 1.3";
  if (protocol & SP_PROT_TLS1_2) return "TLS 1.2";
  if (protocol & SP_PROT_TLS1_1) return "TLS 1.1";
  if (protocol & SP_PROT_TLS1_0) return "TLS 1.0";
  return "an older protocol";
}

const char* versionName(TlsVersion v) { return v == TlsVersion::tls13 ? "TLS 1.3" : "TLS 1.2"; }

// Checks what was negotiated, not what openSession enabled. When the system cannot tell, the
// answer depends on the floor alone.
Error checkVersion(HINTERNET request, TlsVersion minTls) {
  // WINHTTP_SECURITY_INFO begins with the connection information; the
  // buffer leaves room for the cipher information that follows it.
  alignas(8) unsigned char info[1024] = {};
  DWORD size = sizeof info;
  if (!WinHttpQueryOption(request, kOptionSecurityInfo, info, &size)) {
    // Systems that cannot report the version (Windows before build 20348,
    // Wine) honour a TLS 1.2 floor through WINHTTP_OPTION_SECURE_PROTOCOLS.
    // Wine ignores that option and speaks TLS 1.2 at most, and such Windows
    // systems have no TLS 1.3 to offer: an unconfirmed TLS 1.3 is refused.
    if (minTls == TlsVersion::tls12) return {};
    return Error("tls: " + std::string(versionName(minTls)) +
                 " required, but this system does not report the negotiated version");
  }
  DWORD protocol = reinterpret_cast<const SecPkgContext_ConnectionInfo*>(info)->dwProtocol;
  // With a TLS 1.2 floor both bits are accepted, so a TLS 1.3 connection passes too; a TLS 1.1
  // connection matches neither and is reported as below the required TLS 1.2.
  DWORD accepted = SP_PROT_TLS1_3;
  if (minTls == TlsVersion::tls12) accepted |= SP_PROT_TLS1_2;
  if (protocol & accepted) return {};
  return Error("tls: server negotiated " + protocolName(protocol) + ", below the required " +
               versionName(minTls));
}

// The chain the server sent must end at one of our anchors, and name host.
Error checkChain(PCCERT_CONTEXT leaf, std::string_view host, std::string_view pem) {
  auto anchors = anchorStore(pem);
  if (!anchors) return anchors.error();
  // The collection lets chain building draw on the anchors and on the intermediates the server
  // sent, which sit in the leaf's store. It only offers candidates: being in it makes no
  // certificate trusted.
  UniqueStore extra(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!extra || !CertAddStoreToCollection(extra.get(), anchors->get(), 0, 0) ||
      (leaf->hCertStore && !CertAddStoreToCollection(extra.get(), leaf->hCertStore, 0, 0))) {
    return wrap("tls: collecting certificates", lastWin32Error());
  }
  // The chain must allow server authentication; with a single usage listed, AND simply means that
  // this one is required. The cast is there because the structure takes non-const strings.
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  PCCERT_CHAIN_CONTEXT raw = nullptr;
  // The null engine and null time select the default chain engine and the current time.
  if (!CertGetCertificateChain(nullptr, leaf, nullptr, extra.get(), &para, 0, nullptr, &raw)) {
    return wrap("tls: building the server's certificate chain", lastWin32Error());
  }
  UniqueChain chain(raw);
  // Our anchors are not in the system's store, so an untrusted root is
  // expected here; whether that root is ours is checked below.
  DWORD problems = chain->TrustStatus.dwErrorStatus & ~CERT_TRUST_IS_UNTRUSTED_ROOT;
  // Several bits can be set at once, so the order of these tests decides which message the user
  // sees. Whatever is left after the named cases falls to the general message below.
  if (problems & CERT_TRUST_IS_NOT_TIME_VALID) {
    return Error("tls: server certificate has expired or is not yet valid");
  }
  if (problems & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) {
    return Error("tls: server certificate is not meant for server authentication");
  }
  if (problems & CERT_TRUST_IS_PARTIAL_CHAIN) {
    return Error("tls: server certificate is not signed by a trusted authority");
  }
  if (problems != CERT_TRUST_NO_ERROR || chain->cChain == 0) {
    return Error("tls: server certificate chain is not valid");
  }
  // The first simple chain starts at the leaf. Partial chains were refused above, so its last
  // element is the root; for a self-signed server certificate that is the leaf itself. The chain
  // owns root, so it must outlive this use.
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  // Looks for this exact certificate among the anchors. A chain ending at a root the system trusts
  // is still refused unless that root is listed here, and listing only an intermediate is not
  // enough.
  UniqueCert anchor(CertFindCertificateInStore(anchors->get(), X509_ASN_ENCODING, 0,
                                               CERT_FIND_EXISTING, root, nullptr));
  if (!anchor) return Error("tls: server certificate is not signed by a trusted authority");

  // ssl keeps a bare pointer into this string, so it must live until the policy call returns.
  std::wstring wideHost = toWide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // The root was matched against the anchors above, so the policy must not reject it for being
  // unknown to the system. The name check stays in force.
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  ssl.pwszServerName = wideHost.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  // A true return only means that the check could be carried out; the verdict is in
  // status.dwError.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return wrap("tls: checking the server certificate", lastWin32Error());
  }
  if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
    return Error("tls: server certificate is not valid for " + quote(host));
  }
  if (status.dwError != 0) return wrap("tls: server certificate", win32Error(status.dwError));
  return {};
}

// "host:port" of a proxy URL; a bare "host:port" counts as http.
Result<std::string> proxyAddress(std::string_view name, const std::string& value) {
  auto url = parseUrl(value.find("://") == std::string::npos ? "http://" + value : value);
  if (!url) return Unexpected(wrap(name, url.error()));
  // WinHTTP talks to a proxy in plain HTTP only.
  if (url->scheme != "http") {
    return Unexpected(
        Error(std::string(name) + ": unsupported proxy scheme " + quote(url->scheme)));
  }
  // A colon inside the host marks an IPv6 address, which needs brackets to keep it apart from the
  // port: host "::1" with port 3128 becomes "[::1]:3128".
  std::string host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  return host + ":" + std::to_string(url->port);
}

}  // namespace

// Takes ownership of h in every case: on failure it is closed here, and the caller must not close
// it again. The context is set before the hold is taken, because the closing callback needs it to
// find this state and release the hold.
Error AsyncState::adoptRequest(HINTERNET h) {
  DWORD_PTR context = contextValue();
  if (!WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    Error err = lastWin32Error();
    WinHttpCloseHandle(h);
    return err;
  }
  bool closeAtOnce;
  {
    std::lock_guard lock(mu_);
    // The state now owns itself until releaseHandleHold runs, so callbacks can still reach it
    // after every caller has let go.
    handleHold_ = shared_from_this();
    closeAtOnce = closing_;
    if (!closeAtOnce) h_ = h;
  }
  // close() came before the handle did. The handle is never published in h_, so enter() keeps
  // returning null; the caller still gets success and learns of the closing from there or from
  // wait().
  if (closeAtOnce) closeInBackground(h);
  return {};
}

// Counts the caller as using the handle, so that close() leaves it open meanwhile. Each non-null
// return needs one leave(); a null return adds no count and must not be followed by one.
HINTERNET AsyncState::enter() {
  std::lock_guard lock(mu_);
  if (closing_ || !h_) return nullptr;
  ++inFlight_;
  return h_;
}

// If close() arrived while calls were in flight, the last one out closes the handle: with one call
// inside, close() leaves h_ alone and this drop from 1 to 0 takes it. The exchange under the lock
// ensures that only one side gets to close it.
void AsyncState::leave() {
  HINTERNET h = nullptr;
  {
    std::lock_guard lock(mu_);
    if (--inFlight_ == 0 && closing_) h = std::exchange(h_, nullptr);
  }
  if (h) closeInBackground(h);
}

// Must run before the WinHTTP call is issued. The completion can arrive on another thread before
// that call returns, and arming afterwards would erase it and leave wait() blocked.
void AsyncState::arm() {
  std::lock_guard lock(mu_);
  done_ = false;
  result_ = {};
}

// A pending call counts as started, and its callback will bring the result. A call that fails at
// once is recorded here as its own completion, so that a later wait() returns instead of blocking.
DWORD AsyncState::started(DWORD err) {
  if (err == ERROR_IO_PENDING) return ERROR_SUCCESS;
  if (err != ERROR_SUCCESS) complete({err});
  return err;
}

namespace {

// The shared pointer keeps the state alive while the call sits in the thread pool's queue.
struct BackgroundCall {
  std::shared_ptr<AsyncState> state;
  std::function<DWORD(HINTERNET)> fn;
};

// Takes back the ownership that startInBackground released, so the call is freed when this
// returns.
void CALLBACK runBackgroundCall(PTP_CALLBACK_INSTANCE, PVOID context) {
  std::unique_ptr<BackgroundCall> call(static_cast<BackgroundCall*>(context));
  call->state->start(call->fn);
}

void CALLBACK runBackgroundClose(PTP_CALLBACK_INSTANCE, PVOID handle) {
  WinHttpCloseHandle(static_cast<HINTERNET>(handle));
}

}  // namespace

// Arms first, since the pool thread may run the call and complete it before this function returns.
void AsyncState::startInBackground(std::function<DWORD(HINTERNET)> fn) {
  arm();
  auto call = std::make_unique<BackgroundCall>(BackgroundCall{shared_from_this(), std::move(fn)});
  if (TrySubmitThreadpoolCallback(runBackgroundCall, call.get(), nullptr)) {
    // The pool callback owns the object now and may already have deleted it; release() only
    // forgets the pointer. If submission failed, the object is freed here and the error becomes
    // the result that wait() returns.
    call.release();
  } else {
    complete({GetLastError()});
  }
}

// Call this without holding mu_: the fallback closes on the current thread, and a closing callback
// arriving there would take the same lock in releaseHandleHold.
void AsyncState::closeInBackground(HINTERNET h) {
  // Closing a handle whose call is pending cancels the call on Windows, but
  // Wine's WinHttpCloseHandle waits for it to end, which for a read means
  // until the server sends again: whoever closes (the context's canceller,
  // a destructor) must not wait for that. The state stays alive until
  // WinHTTP reports the handle closed (handleHold_).
  if (!TrySubmitThreadpoolCallback(runBackgroundClose, h, nullptr)) WinHttpCloseHandle(h);
}

// An empty result means the state was closed. Otherwise done_ stays set, so waiting again without
// arm() returns the same completion at once.
std::optional<Completion> AsyncState::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_ || closing_; });
  // Closing wins even over a completion that raced it: the handle is gone.
  if (closing_) return std::nullopt;
  return result_;
}

// May be called repeatedly: a later call finds h_ already empty. Setting closing_ first turns away
// new enter() calls, and waiters wake at once even if the handle has to stay open until the last
// leave().
void AsyncState::close() {
  HINTERNET h = nullptr;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    if (inFlight_ == 0) h = std::exchange(h_, nullptr);
  }
  cv_.notify_all();
  if (h) closeInBackground(h);
}

bool AsyncState::closed() const {
  std::lock_guard lock(mu_);
  return closing_;
}

// The flags gathered by onStatus over the life of the state, in the form callError takes; arm()
// does not clear them.
DWORD AsyncState::secureFailure() const {
  std::lock_guard lock(mu_);
  return secureFailure_;
}

void AsyncState::complete(const Completion& c) {
  {
    std::lock_guard lock(mu_);
    result_ = c;
    done_ = true;
  }
  cv_.notify_all();
}

// Also marks the state closed, so a waiter is not left blocked on a handle that will send nothing
// more. The reference is moved out under the lock but dropped after it is released, because
// dropping the last one destroys the mutex too.
void AsyncState::releaseHandleHold() {
  std::shared_ptr<AsyncState> last;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    last = std::move(handleHold_);
  }
  cv_.notify_all();
  // `last` may be the final reference: nothing touches this object after it.
}

void AsyncState::onStatus(DWORD status, void* info, DWORD length) {
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      complete({});
      break;
    // For these two, info points to a byte count: what can be read now, or what was written.
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      complete({ERROR_SUCCESS, *static_cast<const DWORD*>(info)});
      break;
    // Here the count comes in length instead, and info is the caller's buffer. A count of 0 marks
    // the end of the body.
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      complete({ERROR_SUCCESS, length});
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* r = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
      // An error report carrying code 0 would look like success to the waiter, so it is replaced
      // by a real error code.
      complete({r->dwError == ERROR_SUCCESS ? DWORD(ERROR_WINHTTP_INTERNAL_ERROR) : r->dwError});
      break;
    }
    // Only gathers the reasons. The call itself ends with a separate error report, so nothing is
    // completed here.
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info) {
        std::lock_guard lock(mu_);
        secureFailure_ |= *static_cast<const DWORD*>(info);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      releaseHandleHold();
      break;
    default:
      break;
  }
}

// An empty result means a direct connection, which is also how openSession reads an empty proxy.
std::string ProxyConfig::proxyFor(const Url& url) const {
  const std::string& proxy = url.secure() ? https : http;
  if (proxy.empty() || all) return {};
  std::string host = url.host;
  // The entries in direct were lowered when they were read, so the host must be too. The unsigned
  // char parameter keeps tolower defined for bytes above 127.
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The dot test keeps a shared ending from matching: against "example.com" (11 characters),
  // "api.example.com" (15) has '.' at index 3 and goes direct, while "badexample.com" (14) has 'd'
  // at index 2 and uses the proxy.
  for (const auto& d : direct) {
    // "example.com" covers the domain and every name under it.
    if (host == d ||
        (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.')) {
      return {};
    }
  }
  return proxy;
}

// An unset variable leaves its field empty, but one that cannot be used fails the whole call, so a
// mistyped proxy does not silently turn into direct connections.
Result<ProxyConfig> proxyFromEnvironment() {
  ProxyConfig config;
  for (auto [name, target] :
       {std::pair{"HTTP_PROXY", &config.http}, std::pair{"HTTPS_PROXY", &config.https}}) {
    auto value = getEnv(name);
    if (!value) continue;
    auto address = proxyAddress(name, *value);
    if (!address) return Unexpected(address.error());
    *target = std::move(*address);
  }
  if (auto noProxy = getEnv("NO_PROXY")) {
    std::string_view rest = *noProxy;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      // Without a further comma, substr takes everything that is left, and the next line then
      // empties rest to end the loop.
      std::string_view entry = trimSpace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (entry == "*") config.all = true;
      // "*.corp.example", ".corp.example" and "corp.example" are all stored as "corp.example",
      // since proxyFor covers names below an entry anyway. "[::1]" loses its brackets and becomes
      // "::1".
      if (entry.starts_with("*.")) entry.remove_prefix(2);
      if (entry.starts_with(".")) entry.remove_prefix(1);
      if (entry.starts_with("[") && entry.ends_with("]")) entry = entry.substr(1, entry.size() - 2);
      // Skips the gaps in lists such as "a,,b", and the "*" that has already been recorded in
      // config.all.
      if (entry.empty() || entry == "*") continue;
      std::string lowered(entry);
      std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      config.direct.push_back(std::move(lowered));
    }
  }
  return config;
}

// An empty proxy asks for no proxy outright, so the system's own proxy settings play no part. The
// asynchronous flag set here is what makes calls on the session's requests report through
// statusCallback.
Result<SharedHandle> openSession(std::string_view proxy, TlsVersion minTls) {
  std::wstring wideProxy = toWide(proxy);
  HINTERNET raw = !proxy.empty()
                      ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, wideProxy.c_str(),
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                      : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!raw) return Unexpected(wrap("opening a WinHTTP session", lastWin32Error()));
  // Owned from here on, so each failure below closes the session.
  SharedHandle session(raw, HandleCloser{});

  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (minTls == TlsVersion::tls12) protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  if (!WinHttpSetOption(raw, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    // Systems without TLS 1.3 refuse its flag; a TLS 1.2 floor still works.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    // A TLS 1.3 floor stops at the first refusal, and its error is the one reported. A TLS 1.2
    // floor tries once more without the newer version.
    if (minTls == TlsVersion::tls13 ||
        !WinHttpSetOption(raw, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      return Unexpected(
          wrap(std::string("enabling ") + versionName(minTls) + " and later", lastWin32Error()));
    }
  }
  // The handle notifications are essential: without the closing one, handleHold_ would never be
  // released and each AsyncState would stay in memory.
  constexpr DWORD kNotifications = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                   WINHTTP_CALLBACK_FLAG_HANDLES |
                                   WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;
  // Handles inherit the callback from their parent when they are created, so it must be in place
  // before any connection or request is opened on the session.
  if (WinHttpSetStatusCallback(raw, statusCallback, kNotifications, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK) {
    return Unexpected(wrap("setting the WinHTTP status callback", lastWin32Error()));
  }
  return session;
}

// True only for a non-empty PEM that replaces the system's roots; null means the system decides.
// configureRequest and checkServer must agree on this answer, since one lifts the authority check
// that the other carries out.
bool hasCustomAnchors(const RootStore* roots) {
  return roots && !roots->system && !roots->pem.empty();
}

Error configureRequest(HINTERNET request, std::chrono::milliseconds timeout, int maxRedirects,
                       const RootStore* roots) {
  // WinHTTP's own limits only back up the caller's context, which ends the
  // exchange first; without a limit a stream may stay idle for as long as
  // the context allows (a model can take minutes to load).
  int limit = timeout.count() > 0 ? static_cast<int>(timeout.count()) + 1000 : 0;
  // The order is resolve, connect, send, receive, and 0 means no limit. A timeout of 5000 ms gives
  // 6000 for all four; no timeout gives 0, 60000, 0, 0, so that connecting alone stays bounded.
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
  // The high level keeps WinHTTP from answering a server's challenge with the logged-on user's
  // credentials.
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);

  bool custom = hasCustomAnchors(roots);
  // With our own anchors the chain is checked after the handshake; a
  // redirect would reach a server that nobody checked before the body is
  // sent again, so redirects are left to the caller then.
  if (maxRedirects <= 0 || custom) {
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy)) {
      return wrap("disabling redirects", lastWin32Error());
    }
  } else {
    DWORD maximum = static_cast<DWORD>(maxRedirects);
    WinHttpSetOption(request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maximum,
                     sizeof maximum);  // older systems keep their default of 10
  }
  if (custom) {
    // Without this the handshake would fail for a server whose root only the caller's anchors
    // know. Only the unknown authority is let through; WinHTTP still checks name and dates, and
    // checkServer settles the authority.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags)) {
      return wrap("tls: setting up the check of custom trust anchors", lastWin32Error());
    }
  }
  return {};
}

// Needs a finished handshake, as both the version and the certificate are read from the live
// connection. Without custom anchors only the version is checked here, because WinHTTP has already
// judged the certificate.
Error checkServer(HINTERNET request, std::string_view host, TlsVersion minTls,
                  const RootStore* roots) {
  if (Error err = checkVersion(request, minTls)) return err;
  if (!hasCustomAnchors(roots)) return {};
  PCCERT_CONTEXT raw = nullptr;
  DWORD size = sizeof raw;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || !raw) {
    return wrap("tls: reading the server certificate", lastWin32Error());
  }
  // The query hands over a reference that the caller must free.
  UniqueCert leaf(raw);
  return checkChain(leaf.get(), host, roots->pem);
}

// The flags explain a secure failure only; with any other code they are ignored. Several can apply
// at once, and the reasons are then joined with commas inside one pair of brackets.
Error callError(DWORD code, DWORD flags) {
  Error err = win32Error(code);
  if (code != ERROR_WINHTTP_SECURE_FAILURE || flags == 0) return err;
  std::vector<std::string> why;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) {
    why.emplace_back("certificate signed by an unknown authority");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) {
    why.emplace_back("certificate not valid for this host name");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
    why.emplace_back("certificate expired or not yet valid");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) {
    why.emplace_back("certificate not meant for server authentication");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) why.emplace_back("certificate revoked");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) {
    why.emplace_back("revocation check failed");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) why.emplace_back("invalid certificate");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) {
    why.emplace_back("secure channel error");
  }
  if (why.empty()) return err;
  // Keeps the Win32 domain and code of the plain error, so that callers can still test for the
  // code while the text gains the reasons.
  return Error(err.message() + " (" + join(why, ", ") + ")", ErrorDomain::win32,
               static_cast<long>(code));
}

}  // namespace tw::net::winhttp
