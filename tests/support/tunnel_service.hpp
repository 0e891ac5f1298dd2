#pragma once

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

// A stand-in for the tunnel service: a WebSocket server on 127.0.0.1, written by
// hand over plain sockets so tests can send what a correct server never would
// (reserved close codes, empty close frames, raw bytes) and see the client's frames
// exactly as they arrived. It runs on its own thread; every member is safe to call
// from any thread, and every wait is bounded.
namespace vesperil::testing {

class TestCa;

inline constexpr std::chrono::seconds kFixtureWait{10};

// One frame as received from the client.
struct Frame {
  int opcode = 0;
  bool fin = false;
  bool masked = false;
  std::size_t size = 0;  // payload bytes
};

// A control frame from the client (ping, pong or close), payload unmasked.
struct ControlFrame {
  int opcode = 0;
  std::string payload;

  // For a close frame: its status code, or nothing when the payload is empty.
  std::optional<int> close_code() const;
};

inline constexpr int kOpText = 0x1;
inline constexpr int kOpBinary = 0x2;
inline constexpr int kOpContinuation = 0x0;
inline constexpr int kOpClose = 0x8;
inline constexpr int kOpPing = 0x9;
inline constexpr int kOpPong = 0xA;

// One client connection to the service. Sends go out in call order, unmasked.
class ServiceConn {
 public:
  struct Shared;  // the state shared with the service's thread
  explicit ServiceConn(std::shared_ptr<Shared> shared);

  // The upgrade request: its target, and its headers in the order sent.
  const std::string& request_target() const;
  const std::vector<std::pair<std::string, std::string>>& request_headers() const;
  // The value of a request header, the name compared without regard to case.
  std::optional<std::string> request_header(std::string_view name) const;

  void SendText(std::string_view data);
  void SendBinary(std::string_view data);
  void SendFrame(int opcode, std::string_view payload, bool fin);
  void SendRaw(std::string_view bytes);
  void SendClose(int code, std::string_view reason = {});
  void SendEmptyClose();
  void SendPing(std::string_view data);
  // After everything sent before: end the TCP stream (FIN) without a close frame.
  void Drop();
  // After everything sent before: reset the connection (RST).
  void Reset();
  // Stops reading from the client for good, so its writes back up; the service
  // then no longer notices the client's frames nor the end of the connection.
  void PauseReading();

  // The client's next data message, reassembled.
  std::optional<std::string> NextMessage(std::chrono::milliseconds timeout = kFixtureWait);
  // The client's next control frame.
  std::optional<ControlFrame> NextControl(std::chrono::milliseconds timeout = kFixtureWait);
  // Every frame received so far.
  std::vector<Frame> Frames() const;
  // Whether the connection has ended (the client closed or broke it, or the
  // service dropped or reset it), waiting up to `timeout` for that.
  bool Closed(std::chrono::milliseconds timeout = kFixtureWait);

 private:
  std::shared_ptr<Shared> shared_;
};

class FakeTunnelService {
 public:
  // What the service does with a new connection.
  enum class Answer {
    kUpgrade,    // the WebSocket upgrade (101)
    kPlainHttp,  // a plain "200 OK" with a small body, then close
    kNothing,    // accept TCP and never answer (not even TLS)
  };
  struct Options {
    const TestCa* tls = nullptr;  // when set, TLS with a certificate from this CA
    std::vector<std::string> tls_names = {"tunnel.vesperil.dev", "localhost", "127.0.0.1"};
    Answer answer = Answer::kUpgrade;
  };

  FakeTunnelService();
  explicit FakeTunnelService(Options options);
  ~FakeTunnelService();
  FakeTunnelService(const FakeTunnelService&) = delete;
  FakeTunnelService& operator=(const FakeTunnelService&) = delete;

  std::uint16_t port() const;
  // "ws://<host>:<port><path>", or wss:// with TLS.
  std::string url(std::string_view host = "127.0.0.1", std::string_view path = "/ws/connect") const;

  // The next upgraded connection, in order of arrival; null after `timeout`.
  std::shared_ptr<ServiceConn> Accept(std::chrono::milliseconds timeout = kFixtureWait);
  // TCP connections accepted so far, upgraded or not.
  std::size_t connections() const;
  // Runs on the service's thread for each upgraded connection, before its first
  // frame is read; what it sends goes out right after the 101 answer.
  void SetOnAccept(std::function<void(ServiceConn&)> on_accept);

  // Requests without a WebSocket upgrade (the health endpoint, a version document)
  // are answered by this handler, 404 without one, and recorded; they never count
  // as upgraded connections.
  struct PlainResponse {
    int status = 200;
    std::string body;
  };
  using HttpHandler = std::function<PlainResponse(const std::string& target)>;
  struct PlainRequest {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::steady_clock::time_point at;
  };
  void SetHttpHandler(HttpHandler handler);
  std::vector<PlainRequest> PlainRequests() const;
  bool WaitForPlainRequests(std::size_t count, std::chrono::milliseconds timeout = kFixtureWait);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesperil::testing
