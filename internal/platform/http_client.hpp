#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/platform/error.hpp"

namespace vesperil::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // sent as written; exactly "HEAD" awaits no body
  std::string url{};           // absolute http or https URL
  // Sent as given (values trimmed of surrounding blanks), in this order, after
  // Host. The client adds no Accept, Expect, Content-Type or Accept-Encoding of
  // its own. A User-Agent entry replaces the default "libcurl/<version>"; one with
  // an empty value means no User-Agent at all.
  HttpHeaders headers{};
  // Sent with a Content-Length, never chunked. An empty body is announced with
  // "Content-Length: 0" for POST, PUT and PATCH and not at all for other methods.
  // Not copied: like an Asio buffer it must stay valid until Do completes, which
  // lets a caller send one large body again after a redirect without a copy.
  std::string_view body{};
  // Bound on the whole exchange, answer body included; zero: the client's own.
  std::chrono::milliseconds timeout{0};
  // The capacity to reserve for an answer body of the announced length, so the
  // caller can re-encode it in the same buffer; null: the announced length.
  std::size_t (*body_capacity)(std::size_t announced) = nullptr;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // as received, in order, names in canonical form
  std::string body;     // whole, as sent (decompressed only when gzip was offered)
};

struct HttpError {
  Error error;  // the cause alone; the caller names the operation and URL
  // The answer's headers had arrived when the exchange failed: the body was
  // being read.
  bool reading_body = false;
};

struct HttpClientOptions {
  // Proxy from HTTP_PROXY / HTTPS_PROXY / NO_PROXY; otherwise always direct.
  bool proxy_from_environment = false;
  std::chrono::milliseconds connect_timeout{0};  // per TCP connection; zero: curl's
  std::chrono::milliseconds timeout{0};          // per exchange; zero: none
  std::chrono::seconds tcp_keepalive{0};         // probe period; zero: off
  // Head start of the first address family when a name has both.
  std::chrono::milliseconds happy_eyeballs{200};
  long max_idle_connections = 0;          // in the pool; zero: curl's default
  std::chrono::seconds max_idle_time{0};  // of a pooled connection; zero: curl's
  bool follow_redirects = false;
  long max_requests = 10;   // per exchange, redirects included, when following them
  bool offer_gzip = false;  // "Accept-Encoding: gzip" and transparent decompression
  bool http2 = false;       // HTTP/2 where a TLS server offers it; else HTTP/1.1 only
  // A CA bundle to trust instead of SSL_CERT_FILE / SSL_CERT_DIR / the system store.
  std::string ca_file{};

  // 10 s, proxy from the environment, redirects followed, gzip offered, HTTP/2.
  static HttpClientOptions ForHealthProbe();
  // 5 s, proxy from the environment, redirects followed, HTTP/2 where offered.
  static HttpClientOptions ForUpdateCheck();
};

// HTTP/1.1 and HTTP/2 client on libcurl's multi interface, driven by the event
// loop of `executor` (sockets and the timer are Asio objects): no thread per
// request, no blocking call, any number of exchanges at once sharing one pool of
// persistent connections. Use it from the loop's thread only.
class HttpClient {
 public:
  HttpClient(boost::asio::any_io_executor executor, HttpClientOptions options);
  // Exchanges still in flight are abandoned: their callers never resume.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange. Fails before sending anything on a method that is not a token,
  // a header name or value that HTTP does not allow, or a URL that is not an
  // absolute http or https URL; otherwise with curl's cause. A time-out names the
  // phase it ended ("... (client time-out exceeded while awaiting headers)").
  boost::asio::awaitable<Result<HttpResponse, HttpError>> Do(HttpRequest request);

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

// The category of the codes that failures reported by curl carry (CURLcode values).
const std::error_category& CurlErrorCategory();

}  // namespace vesperil::platform
