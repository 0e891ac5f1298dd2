/*
 * Serves scripted HTTP/1.1 responses from a private io_context thread. Accept numbers each
 * connection and spawns a Serve coroutine that loops over keep-alive requests. For each request
 * Serve reads the head and a Content-Length body, asks the current handler for an OriginResponse,
 * logs the request, and writes the response in the mode it selects. The handler, the request log
 * and the connection count are shared with test threads under one mutex, and a condition variable
 * wakes WaitForRequests whenever a request is logged.
 */
#include "tests/support/origin_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vesperil::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// Completions come back as (error, value) tuples instead of exceptions, so each failure is a plain
// check on ec.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    default:
      // Statuses without a listed phrase still get a reason, the word "Status".
      return "Status";
  }
}

std::string ResponseHead(const OriginResponse& response, bool chunked) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " ";
  head.append(Reason(response.status)).append("\r\n");
  // framed records whether the response already says how its body ends; only when nothing does is
  // a Content-Length of the body size added. For status 200, body "ok" and no headers this yields
  // "HTTP/1.1 200 OK", "Content-Length: 2" and the blank line.
  bool framed = chunked;
  for (const auto& [name, value] : response.headers) {
    framed |=
        EqualsIgnoringCase(name, "Content-Length") || EqualsIgnoringCase(name, "Transfer-Encoding");
    head.append(name).append(": ").append(value).append("\r\n");
  }
  // A streamed head gets Transfer-Encoding: chunked and, being framed, no Content-Length.
  if (chunked) head.append("Transfer-Encoding: chunked\r\n");
  if (!framed)
    head.append("Content-Length: ").append(std::to_string(response.body.size())).append("\r\n");
  head.append("\r\n");
  return head;
}

}  // namespace

OriginResponse OriginResponse::Text(std::string body, Fields headers, int status) {
  OriginResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

OriginResponse OriginResponse::Redirect(int status, std::string location) {
  // Empty body, so the head carries Content-Length: 0 beside Location.
  return Text("", {{"Location", std::move(location)}}, status);
}

OriginResponse OriginResponse::Delayed(std::string body, std::chrono::milliseconds delay) {
  OriginResponse r = Text(std::move(body));
  r.delay = delay;
  return r;
}

OriginResponse OriginResponse::Never() {
  OriginResponse r;
  r.never_answer = true;
  return r;
}

OriginResponse OriginResponse::Streaming() {
  OriginResponse r;
  r.stream_forever = true;
  return r;
}

OriginResponse OriginResponse::Raw(std::string bytes) {
  OriginResponse r;
  r.raw = std::move(bytes);
  return r;
}

std::size_t OriginRequest::Count(std::string_view name) const {
  // Counts every matching line, so a repeated header counts once per line.
  return std::count_if(headers.begin(), headers.end(),
                       [&](const auto& field) { return EqualsIgnoringCase(field.first, name); });
}

class OriginServer::Impl {
 public:
  Impl(OriginHandler handler, std::string_view address)
      : handler_(std::move(handler)),
        acceptor_(loop_, tcp::endpoint(asio::ip::make_address(address), 0)) {
    acceptor_.listen(asio::socket_base::max_listen_connections);
    // Port and family are cached before the loop thread exists, so port() and url() read them
    // without the lock.
    port_ = acceptor_.local_endpoint().port();
    v6_ = acceptor_.local_endpoint().address().is_v6();
    host_ = std::string(address);
    asio::co_spawn(loop_, Accept(), asio::detached);
    // The thread starts last, once the accept coroutine is queued, so run has work from the start.
    thread_ = std::thread([this] { loop_.run(); });
  }

  ~Impl() {
    // Stop and join before any member goes away, since the loop thread uses them all.
    loop_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url() const {
    return "http://" + (v6_ ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
  }

  void SetHandler(OriginHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  std::vector<OriginRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  std::size_t connection_count() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock before waiting and after each wake-up, so requests
    // logged before the call count; false means the bound passed first.
    return arrived_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kUseTuple);
      if (ec) {
        // Aborted means the acceptor was closed or cancelled, which ends accepting.
        if (ec == asio::error::operation_aborted) co_return;
        continue;  // out of descriptors for a moment, say: keep serving the others
      }
      std::size_t number;
      {
        std::lock_guard lock(mutex_);
        // Numbers start at 1 and are taken under the lock that connection_count reads.
        number = ++connections_;
      }
      asio::co_spawn(loop_, Serve(std::move(socket), number), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket socket, std::size_t number) {
    std::string buffer;
    char chunk[16 * 1024];
    for (;;) {
      OriginRequest request;
      request.connection = number;
      std::size_t head_end;
      // The buffer persists across the loop, so bytes past one request, such as a pipelined next
      // request, are parsed on the next pass.
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kUseTuple);
        // A peer closing mid-head ends the connection without logging anything.
        if (ec) co_return;
        buffer.append(chunk, n);
      }
      request.head = buffer.substr(0, head_end + 4);
      buffer.erase(0, head_end + 4);
      // A malformed head drops the connection unanswered and unlogged.
      if (!ParseRequestHead(request.head, request)) co_return;
      std::size_t length = 0;
      if (auto value = request.Header("Content-Length")) {
        // An absent or unparsable length leaves 0, so no body is read.
        std::from_chars(value->data(), value->data() + value->size(), length);
      }
      while (buffer.size() < length) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kUseTuple);
        if (ec) co_return;
        buffer.append(chunk, n);
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);

      OriginHandler handler;
      {
        std::lock_guard lock(mutex_);
        // The handler is copied under the lock and called without it, so a handler may call
        // SetHandler or requests() without deadlock; it runs on the loop thread, so a slow handler
        // stalls every connection.
        handler = handler_;
      }
      OriginResponse response;
      if (handler) {
        response = handler(request);
      } else {
        response.headers.emplace_back("Content-Type", "text/plain");
        response.body = "ok";
      }
      // Both flags are read now because the request is moved into the log just below.
      const bool close = EqualsIgnoringCase(request.Header("Connection").value_or(""), "close");
      const bool head_request = request.method == "HEAD";
      {
        std::lock_guard lock(mutex_);
        // Logged before any delay or write, so WaitForRequests can return while the response is
        // still pending.
        requests_.push_back(std::move(request));
      }
      arrived_.notify_all();

      // The delay suspends only this connection's coroutine; other connections keep being served.
      if (response.delay.count() > 0) {
        asio::steady_timer timer(loop_, response.delay);
        co_await timer.async_wait(kUseTuple);
      }
      // Incoming bytes are read and discarded; any read error, end of stream included, ends the
      // connection with nothing written.
      if (response.never_answer) {
        // Returns when the client closes its end.
        while (!std::get<0>(co_await socket.async_read_some(asio::buffer(chunk), kUseTuple))) {
        }
        co_return;
      }
      if (response.raw) {
        // The bytes go out exactly as given with no head added, and the connection closes
        // afterwards whatever the write result.
        co_await asio::async_write(socket, asio::buffer(*response.raw), kUseTuple);
        co_return;
      }
      if (response.stream_forever) {
        auto [ec, n] = co_await asio::async_write(
            socket, asio::buffer(ResponseHead(response, true)), kUseTuple);
        asio::steady_timer timer(loop_);
        // Stops only when a write fails, once the client has gone; a failed head write skips the
        // chunks.
        while (!ec) {
          std::tie(ec, n) =
              co_await asio::async_write(socket, asio::buffer("5\r\ntick\n\r\n", 10), kUseTuple);
          timer.expires_after(std::chrono::milliseconds(5));
          co_await timer.async_wait(kUseTuple);
        }
        co_return;
      }
      std::string out = ResponseHead(response, false);
      // A HEAD reply keeps the Content-Length of the body it omits.
      if (!head_request) out.append(response.body);
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), kUseTuple);
      // The connection stays open for the next request unless the write failed or the client sent
      // Connection: close.
      if (ec || close) co_return;
    }
  }

  asio::io_context loop_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  // Guarded by mutex_ together with requests_ and connections_.
  OriginHandler handler_;
  std::vector<OriginRequest> requests_;
  std::size_t connections_ = 0;
  // Declared after loop_, which it is built on.
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  bool v6_ = false;
  std::string host_;
  // Declared last, so it is destroyed first.
  std::thread thread_;
};

OriginServer::OriginServer(OriginHandler handler, std::string_view address)
    : impl_(std::make_unique<Impl>(std::move(handler), address)) {}
OriginServer::~OriginServer() = default;

std::uint16_t OriginServer::port() const { return impl_->port(); }
std::string OriginServer::url() const { return impl_->url(); }
void OriginServer::SetHandler(OriginHandler handler) { impl_->SetHandler(std::move(handler)); }
std::vector<OriginRequest> OriginServer::requests() const { return impl_->requests(); }
std::size_t OriginServer::request_count() const { return impl_->request_count(); }
std::size_t OriginServer::connection_count() const { return impl_->connection_count(); }
bool OriginServer::WaitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
  return impl_->WaitForRequests(count, bound);
}

}  // namespace vesperil::testing
