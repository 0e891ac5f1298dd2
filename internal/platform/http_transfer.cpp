/*
 * Turns an HttpRequest into a configured curl easy handle and gathers the answer curl delivers for
 * it. Make validates the method, headers and URL before any handle exists, then applies the
 * options and builds the header list; any refusal returns an HttpError and frees the partly built
 * Transfer. While curl runs, OnHeader and OnBody fill response_ and reset it at each new status
 * line. Finish then turns curl's result code into the response, or into an error that names how
 * far the exchange had got.
 */
#include "internal/platform/http_transfer.hpp"

#include <charconv>
#include <new>
#include <string_view>

#include "internal/platform/http_headers.hpp"
#include "internal/platform/http_quote.hpp"

namespace vesperil::platform::detail {
namespace {

// A Content-Length beyond this is not trusted for a reservation up front; the
// body then grows as it arrives.
constexpr std::size_t kMaxReservation = std::size_t{1} << 30;

// Curl may fire the overall time-out a millisecond before our own clock says
// it is due (it rounds); the connection time-out is seconds away from it.
constexpr auto kTimeoutSlack = std::chrono::milliseconds(5);

// Strips only spaces and tabs, the blanks HTTP allows around a field value.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

HttpError Refused(Error error) { return HttpError{std::move(error), false}; }

bool AnnouncesEmptyBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

long DefaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Applies options one after the other and keeps the first failure.
class Setter {
 public:
  explicit Setter(CURL* easy) : easy_(easy) {}
  template <class T>
  void operator()(CURLoption option, T value) {
    // Curl reads integer options as long, so every integer option is cast to long where it is
    // passed here.
    if (code_ == CURLE_OK) code_ = curl_easy_setopt(easy_, option, value);
  }
  CURLcode code() const noexcept { return code_; }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
};

}  // namespace

Transfer::Transfer(HttpRequest request) : request_(std::move(request)) {}

Result<std::unique_ptr<Transfer>, HttpError> Transfer::Make(HttpRequest request,
                                                            const TransferConfig& config) {
  if (auto ok = ValidateMethod(request.method); !ok) return Refused(std::move(ok).error());
  // Values are trimmed in the request itself, which then moves into the Transfer, so the value
  // that is validated is the value that is sent.
  for (auto& [name, value] : request.headers) {
    value = std::string(Trim(value));
    if (auto ok = ValidateHeader(name, value); !ok) return Refused(std::move(ok).error());
  }
  auto url = ParseUrl(request.url);
  if (!url) return Refused(std::move(url).error());
  if (url->scheme != "http" && url->scheme != "https") {
    return Refused(Error("unsupported protocol scheme " + Quote(url->scheme)));
  }
  if (url->host.empty()) return Refused(Error("no Host in request URL"));

  std::unique_ptr<Transfer> t(new Transfer(std::move(request)));
  t->easy_ = NewEasyHandle();
  if (!t->easy_) return Refused(Error("cannot make a curl handle"));
  const HttpClientOptions& options = config.options;
  // This refers to the Transfer's own copy of the request, so the strings handed to curl below
  // live as long as the transfer; the body's bytes remain the caller's.
  const HttpRequest& req = t->request_;
  Setter set(t->easy());

  set(CURLOPT_PRIVATE, static_cast<void*>(t.get()));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, t->error_);
  set(CURLOPT_URL, url->RequestUrl().c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The path goes out as the caller wrote it: "/a/../b" is the server's business.
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
  set(CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
  set(CURLOPT_OPENSOCKETFUNCTION, config.open_socket);
  set(CURLOPT_OPENSOCKETDATA, config.socket_owner);
  set(CURLOPT_CLOSESOCKETFUNCTION, config.close_socket);
  set(CURLOPT_CLOSESOCKETDATA, config.socket_owner);

  // Always explicit: an empty proxy keeps curl from reading the environment itself.
  std::string proxy;
  if (config.proxies) {
    long port = DefaultPort(url->scheme);
    if (auto p = url->Port(); !p.empty()) std::from_chars(p.data(), p.data() + p.size(), port);
    proxy = config.proxies->ProxyFor(url->scheme, url->Hostname(), static_cast<uint16_t>(port));
  }
  set(CURLOPT_PROXY, proxy.c_str());

  if (options.connect_timeout.count() > 0) {
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  }
  // A request's own time-out replaces the client's: 2 s on a request to a ForUpdateCheck client
  // gives 2000 ms. With zero on both, no CURLOPT_TIMEOUT_MS is set and Finish never names a
  // time-out phase.
  t->timeout_ = req.timeout.count() > 0 ? req.timeout : options.timeout;
  if (t->timeout_.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(t->timeout_.count()));
  if (options.tcp_keepalive.count() > 0) {
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.tcp_keepalive.count()));
    set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.tcp_keepalive.count()));
  }
  set(CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, static_cast<long>(options.happy_eyeballs.count()));
  if (options.max_idle_time.count() > 0) {
    set(CURLOPT_MAXAGE_CONN, static_cast<long>(options.max_idle_time.count()));
  }
  set(CURLOPT_HTTP_VERSION,
      options.http2 ? long{CURL_HTTP_VERSION_2TLS} : long{CURL_HTTP_VERSION_1_1});
  // Without gzip, decoding is switched off as well, so a body the server compresses anyway reaches
  // the caller as sent.
  if (options.offer_gzip) {
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  // max_requests counts the first request, so the default of 10 allows 9 redirects.
  if (options.follow_redirects) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, options.max_requests - 1);
  }
  if (!config.ca_file.empty()) set(CURLOPT_CAINFO, config.ca_file.c_str());
  if (!config.ca_path.empty()) set(CURLOPT_CAPATH, config.ca_path.c_str());

  // Example: DELETE with no body announces nothing, while POST with no body goes out with a
  // zero-length body and so with "Content-Length: 0".
  const bool announce_body = !req.body.empty() || AnnouncesEmptyBody(req.method);
  if (req.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (announce_body) {
      // Not copied: the caller keeps the body alive until the exchange completes.
      set(CURLOPT_POSTFIELDS, req.body.data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    // A GET with a body needs the custom method, because supplying a body switches curl to POST. A
    // plain GET keeps curl's default, and every other method is named as written.
    if (req.method != "GET" || announce_body) set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // Curl's own request headers go unless the caller set them: "Name:" removes one.
  bool has_accept = false, has_expect = false, has_content_type = false, has_agent = false;
  // Any failed Append clears this flag, but the loop goes on; the flag is checked once all options
  // are set.
  bool listed = true;
  for (const auto& [name, value] : req.headers) {
    // The canonical key is used only for comparison: the line sent keeps the name as the caller
    // wrote it.
    const std::string key = CanonicalHeaderKey(name);
    has_accept |= key == "Accept";
    has_expect |= key == "Expect";
    has_content_type |= key == "Content-Type";
    if (key == "User-Agent") {
      has_agent = true;
      // An empty User-Agent removes curl's header, and because has_agent is set, no default is
      // added either.
      if (value.empty()) {
        listed &= t->header_list_.Append("User-Agent:");
        continue;
      }
    }
    // "Name;" is curl's way of sending a header with an empty value.
    listed &= t->header_list_.Append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_accept) listed &= t->header_list_.Append("Accept:");
  if (!has_expect) listed &= t->header_list_.Append("Expect:");
  // Removes the form content type curl would otherwise add for a body the caller gave no type for.
  if (announce_body && !has_content_type) listed &= t->header_list_.Append("Content-Type:");
  if (!has_agent) set(CURLOPT_USERAGENT, DefaultUserAgent().c_str());
  set(CURLOPT_HTTPHEADER, t->header_list_.get());

  // Running out of memory is reported ahead of an option failure. Either way the Transfer is freed
  // on return and never reaches the multi handle.
  if (!listed) return Refused(Error("out of memory"));
  if (set.code() != CURLE_OK) {
    return Refused(CurlError(set.code(), {}, FailurePoint::kBeforeHeaders));
  }
  return t;
}

HttpOutcome Transfer::Finish(CURLcode code) {
  if (code == CURLE_OK) {
    curl_easy_getinfo(easy(), CURLINFO_RESPONSE_CODE, &response_.status);
    return std::move(response_);
  }
  // Example: with a 5000 ms time-out, curl's time-out at 4998 ms elapsed counts (4998 + 5 >=
  // 5000). One from the connection time-out at 1000 ms does not (1005 < 5000), so it keeps the
  // plain text.
  const bool timed_out = code == CURLE_OPERATION_TIMEDOUT && timeout_.count() > 0 &&
                         std::chrono::steady_clock::now() - started_ + kTimeoutSlack >= timeout_;
  FailurePoint point;
  if (headers_done_) {
    point = timed_out ? FailurePoint::kReadingBodyTimeout : FailurePoint::kReadingBody;
  } else {
    point = timed_out ? FailurePoint::kBeforeHeadersTimeout : FailurePoint::kBeforeHeaders;
  }
  return HttpError{CurlError(code, error_, point), headers_done_};
}

std::size_t Transfer::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
  static_cast<Transfer*>(self)->HeaderLine(std::string_view(data, size * count));
  // Returning less than the full count would make curl abort the transfer, so every line is
  // reported as consumed.
  return size * count;
}

void Transfer::HeaderLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer: an interim 1xx one, or the next of a redirect chain curl follows.
    response_.headers.clear();
    response_.body.clear();
    content_length_.reset();
    reserved_ = false;
    headers_done_ = false;
    const auto space = line.find(' ');
    // Example: "HTTP/1.1 100 Continue" has its first space at index 8 and a code starting with
    // '1'. The blank line after it therefore leaves headers_done_ false, and the final answer's
    // headers are still collected.
    informational_ = space != std::string_view::npos && line.substr(space + 1).starts_with('1');
    return;
  }
  if (headers_done_) return;  // trailers of a chunked body
  if (line.empty()) {
    headers_done_ = !informational_;
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous header's value.
    if (!response_.headers.empty()) response_.headers.back().second.append(" ").append(Trim(line));
    return;
  }
  const auto colon = line.find(':');
  // A line without a colon is dropped rather than stored with an empty value.
  if (colon == std::string_view::npos) return;
  std::string name = CanonicalHeaderKey(line.substr(0, colon));
  const auto value = Trim(line.substr(colon + 1));
  if (name == "Content-Length") {
    std::size_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // Only a value made wholly of digits counts: "12abc", "-1" and an empty value leave no length,
    // and the body then grows without a reservation.
    if (ec == std::errc() && end == value.data() + value.size()) content_length_ = length;
  }
  response_.headers.emplace_back(std::move(name), std::string(value));
}

std::size_t Transfer::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t n = size * count;
  try {
    // reserved_ is cleared at each status line, so each answer in a redirect chain reserves for
    // its own announced length.
    if (!t->reserved_) {
      // One allocation of the announced size: a large body is never copied as it grows.
      t->reserved_ = true;
      // A chunked answer, or one over the cap, gets no reservation. Example: a body_capacity that
      // returns 2n reserves 2000 bytes for a Content-Length of 1000.
      if (t->content_length_ && *t->content_length_ <= kMaxReservation) {
        const std::size_t announced = *t->content_length_;
        const auto capacity = t->request_.body_capacity;
        t->response_.body.reserve(capacity != nullptr ? capacity(announced) : announced);
      }
    }
    t->response_.body.append(data, n);
  } catch (const std::bad_alloc&) {
    return 0;  // curl ends the transfer with a write error
  }
  return n;
}

}  // namespace vesperil::platform::detail
