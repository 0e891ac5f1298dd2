#pragma once

#include "tests/support/http_head.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesperil::testing {

// One request as the origin received it.
struct OriginRequest : RequestHead {
  std::string body;            // read by Content-Length
  std::string head;            // the raw request line and header lines, blank line included
  std::size_t connection = 0;  // which accepted connection it came on, from 1

  // How many header lines carry `name` (any letter case).
  std::size_t Count(std::string_view name) const;
};

// What the origin answers.
struct OriginResponse {
  int status = 200;
  Fields headers{};
  // Sent with a Content-Length of its size unless `headers` names a Content-Length
  // or Transfer-Encoding of their own.
  std::string body{};
  std::chrono::milliseconds delay{0};  // waited before anything is written
  bool never_answer = false;           // stay silent until the client goes away
  bool stream_forever = false;         // chunked body, a chunk every few milliseconds, no end
  // Written verbatim in place of all the above; the connection is then closed.
  std::optional<std::string> raw{};

  static OriginResponse Text(std::string body, Fields headers = {}, int status = 200);
  static OriginResponse Redirect(int status, std::string location);
  static OriginResponse Delayed(std::string body, std::chrono::milliseconds delay);
  static OriginResponse Never();
  static OriginResponse Streaming();
  static OriginResponse Raw(std::string bytes);
};

using OriginHandler = std::function<OriginResponse(const OriginRequest&)>;

// A local HTTP/1.1 origin server for tests: its own thread and event loop, one
// coroutine per connection (it holds thousands at once), keep-alive, a handler per
// test, and a thread-safe record of every request.
class OriginServer {
 public:
  // Listens on `address` (an IPv4 or IPv6 literal) with a port of the system's
  // choosing. Without a handler every request gets 200 "ok" as text/plain.
  explicit OriginServer(OriginHandler handler = {}, std::string_view address = "127.0.0.1");
  ~OriginServer();
  OriginServer(const OriginServer&) = delete;
  OriginServer& operator=(const OriginServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "http://[::1]:<port>".
  std::string url() const;

  void SetHandler(OriginHandler handler);
  std::vector<OriginRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connection_count() const;  // accepted so far
  // Waits, at most `bound`, until `count` requests have arrived.
  bool WaitForRequests(std::size_t count,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesperil::testing
