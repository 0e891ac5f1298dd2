#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesperil::platform {

// The proxy settings of the environment, the way command-line network tools read
// them: HTTP_PROXY for http and ws, HTTPS_PROXY for https and wss (the upper-case
// name wins over the lower-case one), NO_PROXY for the exceptions.
struct ProxyEnvironment {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;

  static ProxyEnvironment FromEnvironment();

  // The proxy URL to reach scheme://host:port through, or empty for a direct
  // connection. `scheme` is one of http, https, ws, wss; `host` is a name or an IP
  // literal without brackets. Loopback hosts are never proxied. A proxy written
  // without a scheme ("127.0.0.1:3128") is taken as http://.
  std::string ProxyFor(std::string_view scheme, std::string_view host, std::uint16_t port) const;
};

}  // namespace vesperil::platform
