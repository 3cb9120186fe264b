#include "net/http.hpp"
#include "net/internal/http_beast.hpp"

namespace tw::net {

// The same client as the Ollama path's, with TLS, proxies and redirects:
// one HTTP implementation in the Linux agent, and no libcurl with its
// chain of some thirty libraries mapped into an agent that idles for days.
std::unique_ptr<HttpClient> newHttpClient(const HttpClientOptions& options) {
  return newBeastHttpClient(options);
}

}  // namespace tw::net
