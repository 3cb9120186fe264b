#pragma once

#include <memory>

#include "net/http.hpp"

namespace tw::net {

// The full client over Beast and OpenSSL, the same code on every platform:
// http and https, HTTP proxies from the environment (CONNECT for https),
// redirects, the trust anchors and floor of the options. The Linux agent's
// system client; Windows keeps WinHTTP, which follows the system's own
// proxy settings.
std::unique_ptr<HttpClient> newBeastHttpClient(const HttpClientOptions& options);

}  // namespace tw::net
