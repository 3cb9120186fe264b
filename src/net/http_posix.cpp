// HTTP client on libcurl's multi interface, one easy and one multi handle
// per request.
//
// No thread of our own drives a transfer: the caller's thread does, inside
// send (until the final status and headers are in) and inside read (until
// the next piece of the body is in). A piece that arrives while the
// previous one is still unread is refused with CURL_WRITEFUNC_PAUSE, so curl
// stops reading the socket and the server is held back by TCP: the body
// moves at the pace the caller reads it and is never buffered whole.
//
// The context's end reaches a blocked send or read through onDone: it sets
// a flag and wakes curl_multi_poll with curl_multi_wakeup (thread-safe), so
// a cancel takes effect within milliseconds; curl's progress callback would
// only notice it about once a second on an idle connection.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/syserror.hpp"
#include "base/text.hpp"
#include "net/http.hpp"
#include "net/http_message.hpp"
#include "net/internal/proxy.hpp"
#include "net/rootstore.hpp"

namespace tw::net {

namespace {

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// The proxy the environment gives url, as curl takes it, or "" for none.
// The URL is read by curl's own parser, so the host is the one the
// transfer connects to; a URL it cannot read fails the transfer anyway.
std::string proxyFromEnvironment(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                              CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "";
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  std::unique_ptr<char, CurlFree> ownScheme(scheme), ownHost(host);
  if (!scheme || !host) return "";
  std::string_view name = host;
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  auto choice = proxyFor(proxyVariablesFromEnvironment(), scheme, name);
  return choice ? choice->address : "";
}

// One request and its answer. Everything but `aborted_` and the multi
// handle's wakeup belongs to the thread that calls send and then read.
class Exchange final : public HttpResponse {
 public:
  Exchange(const HttpClientOptions& options, HttpRequest& req)
      : options_(options), prefix_(req.method + " " + quote(req.url)), body_(std::move(req.body)) {}

  ~Exchange() override {
    // First make sure the context's callback is not running and will not
    // run, then take the handles apart (an unfinished transfer's
    // connection is closed, not reused).
    watch_.reset();
    stopTransfer();
    if (releaseCtx_) releaseCtx_();
  }

  Error start(const Context& parent, const HttpRequest& req);

  int status() const override { return status_; }

  std::optional<std::string> header(std::string_view name) const override {
    return findHeader(headers_, name);
  }

  Result<std::size_t> read(std::span<char> buf) override;

 private:
  static size_t onWrite(char* data, size_t, size_t n, void* self) {
    return static_cast<Exchange*>(self)->write(data, n);
  }
  static size_t onHeader(char* data, size_t, size_t n, void* self) {
    static_cast<Exchange*>(self)->headerLine(std::string_view(data, n));
    return n;
  }

  size_t write(const char* data, size_t n);
  void headerLine(std::string_view line);
  // Runs the transfer until ready() holds, the transfer ends, or the
  // context ends.
  template <class Ready>
  Error drive(Ready ready);
  Error failure(Error cause) const { return wrap(prefix_, cause); }
  // The context ended: give up the transfer now, so the server sees the
  // connection close at once rather than when the response is destroyed.
  Error aborted() {
    stopTransfer();
    return failure(ctx_.err());
  }
  // Takes the transfer out of the multi handle; an unfinished one loses
  // its connection, which curl then closes instead of keeping it for reuse.
  void stopTransfer() {
    if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
    added_ = false;
  }
  Error transferError(CURLcode rc) const;
  Error endError() const;
  std::size_t held() const { return held_.size() - heldOff_; }

  HttpClientOptions options_;
  std::string prefix_;  // METHOD "url"
  std::string body_;    // curl reads it while the transfer runs, after send returns
  Context ctx_;
  CancelFunc releaseCtx_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, SlistDeleter> requestHeaders_;
  std::unique_ptr<ContextCallback> watch_;
  std::atomic<bool> aborted_{false};
  bool added_ = false;  // the easy handle is in the multi handle
  char errbuf_[CURL_ERROR_SIZE] = {};

  int status_ = 0;
  std::vector<Header> headers_;
  bool headersDone_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool paused_ = false;
  // Where the write callback puts the body: first the caller's buffer of
  // the read in progress, then, for what does not fit, held_.
  char* dst_ = nullptr;
  std::size_t dstCap_ = 0, dstLen_ = 0;
  std::string held_;
  std::size_t heldOff_ = 0;
};

Error Exchange::start(const Context& parent, const HttpRequest& req) {
  if (Error err = checkRequest(req)) return failure(err);
  if (options_.timeout > Duration(0)) {
    auto [ctx, cancel] = withTimeout(parent, options_.timeout);
    ctx_ = ctx;
    releaseCtx_ = cancel;
  } else {
    ctx_ = parent;
  }
  if (ctx_.done()) return failure(ctx_.err());

  multi_.reset(curl_multi_init());
  easy_.reset(curl_easy_init());
  if (!multi_ || !easy_) return failure(Error("cannot create a curl handle"));
  CURL* e = easy_.get();

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options_.maxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options_.maxRedirects));
  // Take what the socket holds in as few pieces as it offers (curl's own
  // default is 16 KiB): a streamed answer's lines then come dozens at a
  // time, and their frames leave together.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // The proxy is named outright, "" for none, so curl reads no variable of
  // its own: both clients follow net/internal/proxy.hpp. The choice holds
  // for the redirects too, as it does in WinHTTP, whose session has one.
  std::string proxy = options_.proxyFromEnvironment ? proxyFromEnvironment(req.url) : "";
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");

  curl_easy_setopt(
      e, CURLOPT_SSLVERSION,
      options_.minTls == TlsVersion::tls13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2);
  if (options_.roots) {
    curl_blob blob{const_cast<char*>(options_.roots->pem.data()), options_.roots->pem.size(),
                   CURL_BLOB_NOCOPY};  // options_ keeps the store alive
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    // Otherwise curl would trust the system's folder of anchors as well.
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }

  bool hasBody =
      !body_.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (hasBody) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // The headers as given, and nothing curl would add on its own beyond Host
  // and Content-Length: no Accept, no form Content-Type, no Expect.
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next) list = next;
    return next != nullptr;
  };
  bool ok = true;
  for (const auto& h : req.headers) {
    ok = ok && add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!findHeader(req.headers, name)) ok = ok && add(std::string(name) + ":");
  }
  requestHeaders_.reset(list);
  if (!ok) return failure(Error("cannot build the request headers"));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  if (CURLMcode mc = curl_multi_add_handle(multi_.get(), e); mc != CURLM_OK) {
    return failure(Error(curl_multi_strerror(mc)));
  }
  added_ = true;
  watch_ = onDone(ctx_, [this] {
    aborted_.store(true);
    curl_multi_wakeup(multi_.get());
  });
  if (Error err = drive([this] { return headersDone_; })) return err;
  if (!headersDone_) return endError();
  return {};
}

template <class Ready>
Error Exchange::drive(Ready ready) {
  while (true) {
    if (aborted_.load()) return aborted();
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi_.get(), &running); mc != CURLM_OK) {
      return failure(Error(curl_multi_strerror(mc)));
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (ready() || done_) return {};
    if (aborted_.load()) return aborted();
    if (CURLMcode mc = curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      return failure(Error(curl_multi_strerror(mc)));
    }
  }
}

size_t Exchange::write(const char* data, size_t n) {
  if (!headersDone_) return n;  // nothing but the final answer's body is handed out
  if (held() > 0) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  size_t k = std::min(n, dstCap_ - dstLen_);
  if (k > 0) {
    std::memcpy(dst_ + dstLen_, data, k);
    dstLen_ += k;
  }
  held_.assign(data + k, n - k);
  heldOff_ = 0;
  return n;
}

void Exchange::headerLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers_.clear();  // a new answer: informational, or after a redirect
    return;
  }
  if (!line.empty()) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers_.push_back({std::string(trimSpace(line.substr(0, colon))),
                        std::string(trimSpace(line.substr(colon + 1)))});
    return;
  }
  long code = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return;
  // curl follows a 3xx with a Location itself; its headers are not ours.
  if (options_.maxRedirects > 0 && code >= 300 && code < 400 && header("Location")) return;
  status_ = static_cast<int>(code);
  headersDone_ = true;
}

Error Exchange::transferError(CURLcode rc) const {
  if (rc == CURLE_COULDNT_CONNECT) {
    long oserr = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &oserr);
    if (oserr != 0) return failure(wrap("connect", errnoError(static_cast<int>(oserr))));
  }
  return failure(Error(errbuf_[0] ? errbuf_ : curl_easy_strerror(rc)));
}

// The transfer ended before what was waited for arrived.
Error Exchange::endError() const {
  if (result_ != CURLE_OK) return transferError(result_);
  return failure(Error("connection closed before the answer was complete"));
}

Result<std::size_t> Exchange::read(std::span<char> buf) {
  if (aborted_.load()) return Unexpected(aborted());
  if (std::size_t n = std::min(held(), buf.size()); n > 0) {
    std::memcpy(buf.data(), held_.data() + heldOff_, n);
    heldOff_ += n;
    return n;
  }
  if (buf.empty()) return std::size_t{0};
  if (done_) {
    if (result_ != CURLE_OK) return Unexpected(transferError(result_));
    return std::size_t{0};
  }
  dst_ = buf.data();
  dstCap_ = buf.size();
  dstLen_ = 0;
  Error err;
  if (paused_) {
    paused_ = false;
    // Unpausing hands the piece curl kept back to the write callback at once.
    if (CURLcode rc = curl_easy_pause(easy_.get(), CURLPAUSE_CONT); rc != CURLE_OK) {
      err = transferError(rc);
    }
  }
  if (!err && dstLen_ == 0) err = drive([this] { return dstLen_ > 0; });
  std::size_t got = dstLen_;
  dst_ = nullptr;
  dstCap_ = dstLen_ = 0;
  if (err) return Unexpected(err);
  if (got > 0) return got;
  if (result_ != CURLE_OK) return Unexpected(transferError(result_));
  return std::size_t{0};
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(const HttpClientOptions& options) : options_(options) { initCurl(); }

  Result<std::unique_ptr<HttpResponse>> send(const Context& ctx, HttpRequest req) override {
    auto exchange = std::make_unique<Exchange>(options_, req);
    if (Error err = exchange->start(ctx, req)) return Unexpected(err);
    return std::unique_ptr<HttpResponse>(std::move(exchange));
  }

 private:
  HttpClientOptions options_;
};

}  // namespace

std::unique_ptr<HttpClient> newHttpClient(const HttpClientOptions& options) {
  return std::make_unique<CurlHttpClient>(options);
}

}  // namespace tw::net
