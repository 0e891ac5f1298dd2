#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// An HTTP CONNECT proxy on 127.0.0.1 for tests, on its own thread. It can demand
// Basic credentials and can send every tunnel to one local port whatever host the
// client names (the real service's host does not resolve on a test machine).
namespace vesperil::testing {

class ConnectProxy {
 public:
  struct Options {
    // When `user` is not empty, a CONNECT without "Proxy-Authorization: Basic" for
    // user:password is answered 407.
    std::string user;
    std::string password;
  };

  // One CONNECT request as received.
  struct Request {
    std::string target;         // host:port
    std::string authorization;  // the Proxy-Authorization value, or empty
  };

  ConnectProxy();
  explicit ConnectProxy(Options options);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", with user info when `user` is given.
  std::string url(const std::string& user = {}, const std::string& password = {}) const;

  // From now on every tunnel goes to 127.0.0.1:`port`; before, to the named host.
  void RouteAllTo(std::uint16_t port);
  // The CONNECT requests received so far, in order.
  std::vector<Request> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesperil::testing
