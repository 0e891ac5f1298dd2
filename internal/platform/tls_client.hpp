#pragma once

#include "internal/platform/error.hpp"
#include "internal/platform/websocket_dial.hpp"
#include "internal/platform/websocket_transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace vesperil::platform::detail {

// A client context that verifies peers against OpenSSL's default paths (the system
// store, or SSL_CERT_FILE / SSL_CERT_DIR when set) plus `extra_ca_file` when not
// empty, with TLS 1.2 at least. It reads certificate files, so build it off the
// event loop.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsClientContext(
    const std::string& extra_ca_file);

// Starts TLS on the transport's connected socket: SNI for host names, and the
// peer's certificate checked for `host` (a name or an IP literal).
boost::asio::awaitable<Result<void>> TlsHandshake(Transport& transport,
                                                  boost::asio::ssl::context& context,
                                                  const std::string& host,
                                                  const OpenDeadline& deadline);

}  // namespace vesperil::platform::detail
