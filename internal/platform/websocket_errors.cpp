/*
 * Turns the error codes of Asio, Beast and TLS streams into short lower-case texts. Ends of
 * stream, truncations, aborts from a shut link, time-outs and failed lookups get fixed wording;
 * any other code gets its own message.
 */
#include "internal/platform/websocket_errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include <cctype>

namespace vesperil::platform::detail {

std::string NetErrorText(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  if (ec == error::eof || ec == boost::beast::http::error::end_of_stream) return "EOF";
  if (ec == boost::asio::ssl::error::stream_truncated ||
      ec == boost::beast::http::error::partial_message) {
    return "unexpected EOF";
  }
  // bad_descriptor is what an operation gets when it starts after Shut() has already closed the
  // socket.
  if (ec == error::operation_aborted || ec == error::bad_descriptor) {
    return "use of closed network connection";
  }
  if (ec == error::timed_out) return "i/o timeout";
  if (ec == error::host_not_found || ec == error::no_data) return "no such host";
  std::string text = ec.message();
  // strerror() capitalises; the rest of our messages don't.
  if (ec.category() == boost::system::system_category() && !text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace vesperil::platform::detail
