/*
 * Builds the TLS client context and runs the client handshake over a transport.
 * MakeTlsClientContext sets the protocol floor, peer verification and trust roots once;
 * TlsHandshake then switches the transport to TLS with that context, sets the name or address the
 * certificate must carry, and turns the handshake result into an error text that separates
 * timeouts, certificate failures and other network errors.
 */
#include "internal/platform/tls_client.hpp"

#include "internal/platform/websocket_errors.hpp"

#include <fmt/core.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace vesperil::platform::detail {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

bool IsIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> MakeTlsClientContext(const std::string& extra_ca_file) {
  std::shared_ptr<ssl::context> context;
  try {
    context = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    return Error(fmt::format("tls: {}", e.what()));
  }
  // Versions below TLS 1.2 are refused on every connection made with this context.
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  error_code ec;
  context->set_verify_mode(ssl::verify_peer, ec);
  // The system trust store is always loaded, and a configured CA file is added to it rather than
  // replacing it.
  if (!ec) context->set_default_verify_paths(ec);
  if (ec) return Error(fmt::format("tls: system trust store: {}", ec.message()), ec);
  if (!extra_ca_file.empty()) {
    context->load_verify_file(extra_ca_file, ec);
    if (ec) return Error(fmt::format("tls: CA file {}: {}", extra_ca_file, ec.message()), ec);
  }
  return context;
}

asio::awaitable<Result<void>> TlsHandshake(Transport& transport, ssl::context& context,
                                           const std::string& host, const OpenDeadline& deadline) {
  auto& stream = transport.StartTls(context);
  SSL* handle = stream.native_handle();
  // SNI carries names only (RFC 6066); an IP literal is checked against the
  // certificate's IP addresses instead of its names.
  bool host_set = IsIpLiteral(host)
                      ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) == 1
                      : SSL_set_tlsext_host_name(handle, host.c_str()) == 1 &&
                            SSL_set1_host(handle, host.c_str()) == 1;
  // If the name or address to check cannot be set, the handshake is not attempted.
  if (!host_set) co_return Error(fmt::format("tls: cannot verify host \"{}\"", host));

  error_code ec;
  co_await stream.async_handshake(ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, ec));
  // The deadline is checked before the handshake result, so a handshake cut off by the timeout
  // reports an i/o timeout instead of whatever error it ended with.
  if (deadline.expired()) co_return Error("tls: i/o timeout", error_code(asio::error::timed_out));
  if (!ec) co_return Ok();
  // A failed certificate check is reported with its verify reason; any other failure falls through
  // to the general network error text.
  if (long verdict = SSL_get_verify_result(handle); verdict != X509_V_OK) {
    co_return Error(
        fmt::format("tls: certificate verify failed: {}", X509_verify_cert_error_string(verdict)),
        ec);
  }
  co_return Error(fmt::format("tls: {}", NetErrorText(ec)), ec);
}

}  // namespace vesperil::platform::detail
