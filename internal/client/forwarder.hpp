#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.hpp"
#include "internal/platform/http_client.hpp"
#include "internal/platform/http_url.hpp"
#include "internal/protocol/messages.hpp"

namespace vesperil::client {

// The local client's time-outs. The defaults are the shipped values; tests shrink them.
struct ForwarderTiming {
  std::chrono::milliseconds connect{5000};   // one TCP connection, name lookup included
  std::chrono::milliseconds overall{30000};  // one exchange, redirects and body included
};

// Performs tunnelled requests against the local server and turns its answers into
// response payloads. One per run, shared by every request task.
class Forwarder {
 public:
  // Makes the local HTTP client; cannot fail and opens no connection.
  Forwarder(boost::asio::any_io_executor executor, std::string localAddr,
            ForwarderTiming timing = {});

  const std::string& localAddr() const noexcept { return localAddr_; }

  // One request against the local server, redirects followed, the whole answer
  // read. Errors of the exchange read `<Method> "<URL>": <cause>`.
  boost::asio::awaitable<Result<protocol::HTTPResponsePayload>> Forward(
      protocol::HTTPRequestPayload req);

 private:
  std::string localAddr_;
  std::optional<platform::Url> local_;  // localAddr_ parsed
  ForwarderTiming timing_;
  platform::HttpClient httpClient_;
};

std::unique_ptr<Forwarder> NewForwarder(boost::asio::any_io_executor executor,
                                        std::string localAddr, ForwarderTiming timing = {});

// True for the eight hop-by-hop names of RFC 2616, section 13.5.1, exactly as
// written there ("Connection", "Keep-Alive", "Proxy-Authenticate",
// "Proxy-Authorization", "TE", "Trailers", "Transfer-Encoding", "Upgrade").
bool isHopByHopHeader(std::string_view header);

// Whether an answer with this Content-Type travels as text rather than base64:
// lower-cased, it begins with "text/" or contains "json", "javascript", "xml" or
// "css" anywhere, parameters included.
bool isTextContent(std::string_view contentType);

}  // namespace vesperil::client
