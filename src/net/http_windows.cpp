#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "base/scope.hpp"
#include "base/syserror_windows.hpp"
#include "base/text.hpp"
#include "base/utf_windows.hpp"
#include "net/http.hpp"
#include "net/http_message.hpp"
#include "net/internal/proxy.hpp"
#include "net/internal/redirect.hpp"
#include "net/internal/winhttp_async_windows.hpp"
#include "net/internal/winhttp_session_windows.hpp"
#include "net/internal/winhttp_trust_windows.hpp"
#include "net/rootstore.hpp"
#include "net/url.hpp"

namespace tw::net {

namespace {

using namespace winhttp;

// The most read from WinHTTP at a time; the caller's buffer sets the pace.
constexpr std::size_t kReadPiece = 64 * 1024;

// The headers as WinHTTP takes them; checkRequest has passed them.
std::wstring headerBlock(const std::vector<Header>& headers) {
  std::wstring block;
  for (const auto& h : headers) block += toWide(h.name) + L": " + toWide(h.value) + L"\r\n";
  return block;
}

// One request and its answer. The request handle is closed the moment the
// exchange's context ends, which aborts whatever call is pending.
class WinHttpExchange final : public HttpResponse {
 public:
  WinHttpExchange(SharedHandle session, std::string label, Context ctx)
      : session_(std::move(session)), label_(std::move(label)), ctx_(std::move(ctx)) {}

  ~WinHttpExchange() override {
    registration_.reset();  // may wait for a close running on another thread
    request_->close();
    if (release_) release_();  // the chain's time limit, held by its last exchange
  }

  Error start(const HttpRequest& req, const Url& url, const HttpClientOptions& options);
  // The last exchange of a chain keeps its context's time limit until it
  // is destroyed.
  void keepUntilDone(CancelFunc release) { release_ = std::move(release); }

  int status() const override { return status_; }

  std::optional<std::string> header(std::string_view name) const override {
    return findHeader(headers_, name);
  }

  Result<std::size_t> read(std::span<char> buf) override;

 private:
  // The failure as the caller sees it; once the context has ended, that is
  // the reason whatever WinHTTP said about the aborted call.
  Error fail(const Error& cause) const { return wrap(label_, ctx_.done() ? ctx_.err() : cause); }
  Error failCall(DWORD code) const { return fail(callError(code, request_->secureFailure())); }
  // Waits for the call started last; its failure as the caller sees it.
  Result<Completion> await();
  // Starts a call that reports success as a BOOL and waits for it.
  template <class Fn>
  Result<Completion> call(Fn&& fn);
  Error readHead(const std::string& method);
  Result<std::size_t> endOfBody();

  SharedHandle session_;
  UniqueHandle connect_;
  AsyncHandle request_;
  std::string label_;
  Context ctx_;
  CancelFunc release_;
  std::unique_ptr<ContextCallback> registration_;

  int status_ = 0;
  std::vector<Header> headers_;
  std::optional<std::uint64_t> expected_;  // body length announced by the server
  std::uint64_t received_ = 0;
  bool eof_ = false;
  Error readErr_;
};

Result<Completion> WinHttpExchange::await() {
  auto done = request_->wait();
  if (!done) return Unexpected(fail(Error("exchange closed")));
  if (done->error != ERROR_SUCCESS) return Unexpected(failCall(done->error));
  return *done;
}

template <class Fn>
Result<Completion> WinHttpExchange::call(Fn&& fn) {
  request_->start([&](HINTERNET h) -> DWORD { return fn(h) ? ERROR_SUCCESS : GetLastError(); });
  return await();
}

Error WinHttpExchange::start(const HttpRequest& req, const Url& url,
                             const HttpClientOptions& options) {
  if (ctx_.done()) return fail(ctx_.err());
  std::wstring headers = headerBlock(req.headers);

  std::wstring host = toWide(url.host);
  connect_.reset(WinHttpConnect(session_.get(), host.c_str(), url.port, 0));
  if (!connect_) return fail(lastWin32Error());
  // The target goes out exactly as given; the URL parser already refused
  // what cannot appear in a request line.
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  if (url.secure()) flags |= WINHTTP_FLAG_SECURE;
  HINTERNET raw =
      WinHttpOpenRequest(connect_.get(), toWide(req.method).c_str(), toWide(url.target).c_str(),
                         nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (!raw) return fail(lastWin32Error());
  if (Error err = request_->adoptRequest(raw)) return fail(err);
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout);
  if (Error err = request_->with([&](HINTERNET h) {
        return h ? configureRequest(h, limit, options.roots.get()) : Error("exchange closed");
      })) {
    return fail(err);
  }
  registration_ = onDone(ctx_, [state = &*request_] { state->close(); });

  AsyncState& state = *request_;
  // A copy: a 307 or 308 sends the body again to where it redirects.
  state.sendBuffer = req.body;
  auto total = static_cast<DWORD>(state.sendBuffer.size());
  // With our own trust anchors WinHTTP lets an unknown authority through
  // and checkServer judges the chain against the system's and ours; an
  // unconfirmed TLS 1.3 is refused there as well.
  // Either way the body waits until the server has passed. Otherwise it
  // goes out with the headers.
  bool checkFirst = url.secure() &&
                    (hasCustomAnchors(options.roots.get()) || options.minTls == TlsVersion::tls13);
  DWORD withHeaders = checkFirst ? 0 : total;
  auto context = state.contextValue();
  auto sent = call([&](HINTERNET h) {
    return WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              static_cast<DWORD>(headers.size()),
                              withHeaders ? state.sendBuffer.data() : WINHTTP_NO_REQUEST_DATA,
                              withHeaders, total, context);
  });
  if (!sent) return sent.error();
  if (url.secure()) {
    Error err = request_->with([&](HINTERNET h) {
      return h ? checkServer(h, url.host, options.minTls, options.roots.get())
               : Error("exchange closed");
    });
    if (err) return fail(err);
  }
  for (DWORD done = withHeaders; done < total;) {
    auto wrote = call([&](HINTERNET h) {
      return WinHttpWriteData(h, state.sendBuffer.data() + done, total - done, nullptr);
    });
    if (!wrote) return wrote.error();
    if (wrote->bytes == 0) return fail(Error("request body not accepted"));
    done += wrote->bytes;
  }
  auto answered = call([](HINTERNET h) { return WinHttpReceiveResponse(h, nullptr); });
  if (!answered) return answered.error();
  return readHead(req.method);
}

Error WinHttpExchange::readHead(const std::string& method) {
  return request_->with([&](HINTERNET h) -> Error {
    if (!h) return fail(Error("exchange closed"));
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return fail(wrap("reading the status", lastWin32Error()));
    }
    status_ = static_cast<int>(status);
    size = 0;
    WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      return fail(wrap("reading the headers", lastWin32Error()));
    }
    raw.resize(size / sizeof(wchar_t));
    std::string text = toUtf8(raw);
    std::string_view rest = text;
    bool statusLine = true;
    while (!rest.empty()) {
      std::size_t end = rest.find("\r\n");
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      if (std::exchange(statusLine, false)) continue;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) continue;
      headers_.push_back(
          {std::string(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1)))});
    }
    bool bodyless = method == "HEAD" || status_ == 204 || status_ == 304 || status_ < 200;
    if (auto length = header("Content-Length"); length && !bodyless) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (ec == std::errc() && end == length->data() + length->size()) expected_ = n;
    }
    return {};
  });
}

Result<std::size_t> WinHttpExchange::endOfBody() {
  // WinHTTP ends a body that stops short of its Content-Length like any
  // other; a cut-off answer must not pass for a whole one.
  if (expected_ && received_ < *expected_) {
    readErr_ = fail(Error("unexpected end of body after " + std::to_string(received_) + " of " +
                          std::to_string(*expected_) + " bytes"));
    return Unexpected(readErr_);
  }
  eof_ = true;
  request_->close();  // hands the connection back for reuse
  return 0;
}

Result<std::size_t> WinHttpExchange::read(std::span<char> buf) {
  if (readErr_) return Unexpected(readErr_);
  if (eof_ || buf.empty()) return 0;
  AsyncState& state = *request_;
  // Asking for what is there, then reading just that, hands each piece on
  // as it arrives (Wine's WinHttpReadData waits until the buffer is full).
  auto available = call([](HINTERNET h) { return WinHttpQueryDataAvailable(h, nullptr); });
  if (!available) {
    readErr_ = available.error();
    return Unexpected(readErr_);
  }
  if (available->bytes == 0) return endOfBody();
  // No call is pending here: the buffer may be resized.
  auto want = static_cast<DWORD>(std::min({buf.size(), kReadPiece, std::size_t{available->bytes}}));
  if (state.recvBuffer.size() < want) state.recvBuffer.resize(want);
  char* target = state.recvBuffer.data();
  state.startInBackground([target, want](HINTERNET h) -> DWORD {
    return WinHttpReadData(h, target, want, nullptr) ? ERROR_SUCCESS : GetLastError();
  });
  auto got = await();
  if (!got) {
    readErr_ = got.error();
    return Unexpected(readErr_);
  }
  if (got->bytes == 0) return endOfBody();
  std::memcpy(buf.data(), state.recvBuffer.data(), got->bytes);
  received_ += got->bytes;
  return got->bytes;
}

class WinHttpClient final : public HttpClient {
 public:
  // The proxy variables are read once: a client's requests all follow the
  // environment it was made in.
  explicit WinHttpClient(const HttpClientOptions& options)
      : options_(options),
        proxies_(options.proxyFromEnvironment ? proxyVariablesFromEnvironment()
                                              : ProxyVariables{}) {}

  // Redirects are followed here, not by WinHTTP. Its own following (the
  // default policy) refuses https to http but sends a 307's body again to
  // whatever host the Location names, and its policy option knows only
  // "never", "always" and "not from https to http"; Wine's follows neither
  // 303 nor 308. Each hop is an exchange of its own, so nothing reaches a
  // refused address, and a server met on the way is checked like the
  // first one before the body goes out.
  Result<std::unique_ptr<HttpResponse>> send(const Context& ctx, HttpRequest req) override {
    std::string label = req.method + " " + quote(req.url);
    if (Error err = checkRequest(req)) return Unexpected(wrap(label, err));
    // One time limit for the whole chain.
    auto [chainCtx, release] =
        options_.timeout.count() > 0 ? withTimeout(ctx, options_.timeout) : withCancel(ctx);
    ScopeExit releaseOnFailure([release = release] { release(); });
    WinHttpExchange* last = nullptr;
    auto sendOne = [&](const HttpRequest& hop,
                       const Url& url) -> Result<std::unique_ptr<HttpResponse>> {
      if (url.scheme != "http" && url.scheme != "https") {
        return Unexpected(wrap(label, Error("unsupported scheme " + quote(url.scheme))));
      }
      std::string proxy;
      if (auto choice = proxyFor(proxies_, url.scheme, url.host)) {
        auto named = sessionProxy(*choice);
        if (!named) return Unexpected(wrap(label, named.error()));
        proxy = std::move(*named);
      }
      auto session = sessionFor(proxy);
      if (!session) return Unexpected(wrap(label, session.error()));
      auto exchange = std::make_unique<WinHttpExchange>(*session, label, chainCtx);
      if (Error err = exchange->start(hop, url, options_)) return Unexpected(err);
      last = exchange.get();
      return std::unique_ptr<HttpResponse>(std::move(exchange));
    };
    auto answer = sendFollowingRedirects(std::move(req), options_.maxRedirects, label, sendOne);
    if (answer) {
      releaseOnFailure.release();
      last->keepUntilDone(release);
    }
    return answer;
  }

 private:
  // One session per way out (direct, or through one proxy), opened when
  // first needed and shared by every request that takes that way.
  Result<SharedHandle> sessionFor(const std::string& proxy) {
    std::lock_guard lock(mu_);
    auto& session = sessions_[proxy];
    if (!session) {
      auto opened = openSession(proxy, options_.minTls);
      if (!opened) return Unexpected(opened.error());
      session = std::move(*opened);
    }
    return session;
  }

  HttpClientOptions options_;
  ProxyVariables proxies_;
  std::mutex mu_;
  std::map<std::string, SharedHandle> sessions_;
};

}  // namespace

std::unique_ptr<HttpClient> newHttpClient(const HttpClientOptions& options) {
  return std::make_unique<WinHttpClient>(options);
}

}  // namespace tw::net
