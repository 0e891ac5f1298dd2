/*
 * Runs the tunnel client. Connect opens a WebSocket to the service, reads the tunnel_registered
 * message and prints the banner, and main calls it before Run. Run then gives each connection a
 * writer and a pinger bound to it, runs the reader until that connection ends, and reconnects in
 * backoff series until shutdown. The reader spawns one task per http_request, which forwards it to
 * the local server and queues the answer; pongs, pings and answers all pass through the one
 * bounded queue writeCh, which only the writer drains. The done signal, set by Shutdown, stops
 * every loop, and a health probe runs beside them for the whole run.
 */
#include "internal/client/client.hpp"

#include "internal/client/backoff.hpp"
#include "internal/platform/http_client.hpp"
#include "internal/platform/log.hpp"
#include "internal/platform/offload.hpp"
#include "internal/platform/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <fmt/core.h>

#include <csignal>

namespace vesperil::client {
namespace asio = boost::asio;
using platform::Log;

namespace {

// Answers with bodies up to this size are cheap enough to encode on the loop.
constexpr std::size_t kOffloadBodySize = 64 * 1024;

// as_tuple turns a cancelled or failed wait into a discarded error code instead of an exception.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Encodes an answer; a large one on the offload pool, so that the reader keeps
// answering pings while a multi-MiB body is turned into JSON.
asio::awaitable<Result<protocol::Message>> BuildResponse(std::string requestID,
                                                         protocol::HTTPResponsePayload payload) {
  // The bound is inclusive: a body of exactly 64 KiB is still encoded on the loop.
  if (payload.Body.size() <= kOffloadBodySize) {
    co_return protocol::NewMessage("http_response", std::move(requestID), std::move(payload));
  }
  // Named, not a temporary in the co_await expression: GCC 12 mishandles the
  // lifetime of such temporaries in coroutines.
  auto encode = [id = std::move(requestID), payload = std::move(payload)]() mutable {
    return protocol::NewMessage("http_response", std::move(id), std::move(payload));
  };
  auto message = co_await platform::Offload(std::move(encode));
  co_return message;
}

// The scheme and host (with its port, as written) of a service URL.
struct ServiceAddress {
  std::string scheme;
  std::string host;
};

Result<ServiceAddress> ParseServiceURL(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Error(parsed.error().message(), parsed.error());
  ServiceAddress address{std::string(parsed->scheme()),
                         std::string(parsed->encoded_host_and_port())};
  for (char& c : address.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return address;
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Iterating as unsigned char keeps std::isalnum defined for bytes above 0x7F.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high nibble comes first, so '/' (0x2F) becomes "%2F" and "my app/1" becomes
      // "my+app%2F1".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Client::Client(asio::any_io_executor executor, Config cfg, Options opts)
    : executor(executor),
      options(std::move(opts)),
      serverURL(std::move(cfg.ServerURL)),
      localAddr(fmt::format("http://localhost:{}", cfg.LocalPort)),
      tunnelName(std::move(cfg.TunnelName)),
      forwarder(NewForwarder(executor, localAddr,
                             ForwarderTiming{options.timing.local_connect_timeout,
                                             options.timing.local_overall_timeout})) {}

Client::~Client() = default;

std::unique_ptr<Client> New(asio::any_io_executor executor, Config cfg, Options options) {
  return std::make_unique<Client>(std::move(executor), std::move(cfg), std::move(options));
}

void Client::Spawn(asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), asio::detached);
}

asio::awaitable<Result<void>> Client::Connect() {
  auto address = ParseServiceURL(serverURL);
  if (!address) co_return Error::Wrap("invalid server URL", std::move(address).error());

  // Only an "https" service gets "wss"; "http", an empty scheme or any other scheme gets "ws".
  std::string wsScheme = address->scheme == "https" ? "wss" : "ws";
  std::string wsURL = fmt::format("{}://{}/ws/connect", wsScheme, address->host);
  if (!tunnelName.empty()) wsURL = fmt::format("{}?name={}", wsURL, QueryEscape(tunnelName));

  Log("Connecting to {}...", wsURL);
  platform::WebSocketOptions ws_options{options.timing.open_timeout, options.proxy,
                                        options.ca_file};
  auto opened = co_await platform::OpenWebSocket(wsURL, ws_options);
  if (!opened) co_return Error::Wrap("failed to connect", std::move(opened).error());

  // The new connection becomes current before the registration is read, so that a
  // shutdown meanwhile closes it and ends the wait.
  if (conn) conn->Close();
  conn = std::move(*opened);
  // The local reference keeps this connection alive through the read even if a later Connect
  // replaces conn.
  auto current = conn;

  auto data = co_await current->Read();
  if (!data) {
    // Every failure after the open closes the new connection, although conn still refers to it.
    current->Close();
    co_return Error::Wrap("failed to read registration message", std::move(data).error().error);
  }
  auto msg = protocol::DecodeMessage(*data);
  if (!msg) {
    current->Close();
    co_return Error::Wrap("failed to read registration message", std::move(msg).error());
  }
  if (msg->Type != "tunnel_registered") {
    current->Close();
    co_return Error("unexpected message type: " + msg->Type);
  }
  auto registered = protocol::DecodeTunnelRegisteredPayload(msg->Payload);
  if (!registered) {
    current->Close();
    co_return Error::Wrap("failed to parse registration payload", std::move(registered).error());
  }

  platform::Print(fmt::format(
      "\nTunnel established!\n  Tunnel ID:  {}\n  Public URL: {}\n  Forwarding: {} -> {}\n"
      "\nPress Ctrl+C to stop\n\n",
      registered->TunnelID, registered->URL, registered->URL, localAddr));
  co_return Ok{};
}

void Client::Shutdown() {
  // Repeated calls do nothing. Closing the connection makes the reader's pending Read fail; the
  // reader then sees done closed and returns false.
  if (done.closed()) return;
  done.Close();
  if (conn) conn->Close();
}

asio::awaitable<void> Client::signalTask() {
  auto [ec, signal] = co_await sigCh->async_wait(asio::as_tuple(asio::use_awaitable));
  // An error code means the wait was cancelled, so no shutdown happens.
  if (ec) co_return;
  platform::Print("\nShutting down...\n");
  Shutdown();
  // The signal set stays registered: later signals are taken in and do nothing.
}

asio::awaitable<void> Client::Run() {
  if (options.handle_signals) {
    sigCh = std::make_unique<asio::signal_set>(executor, SIGINT, SIGTERM);
    Spawn(signalTask());
  }
  Spawn(keepAliveLoop());

  for (;;) {
    // A Shutdown before Run, or during a reconnect pause, ends Run here.
    if (done.closed()) co_return;
    // Fresh stop signals for each connection let the writer and pinger of an ended connection
    // finish while new ones start. The queue itself is shared, so items left in it are written by
    // the next writer.
    auto writeDone = std::make_shared<Signal>();
    Spawn(writeLoop(writeDone));
    auto pingDone = std::make_shared<Signal>();
    Spawn(pingLoopWithStop(pingDone));
    bool disconnected = co_await messageLoop();
    pingDone->Close();
    writeDone->Close();
    // messageLoop returns false on shutdown and true on a lost connection.
    if (!disconnected || done.closed()) co_return;

    Log("Connection lost. Reconnecting...");
    // If a series ends without success, the outer loop goes round again with whatever conn holds,
    // and another true from messageLoop begins a new series.
    for (int attempt = 1; attempt <= kAttemptsPerSeries; ++attempt) {
      if (done.closed()) co_return;
      auto connected = co_await Connect();
      if (connected) {
        Log("Reconnected successfully!");
        break;
      }
      // With an initial pause of 1s and a cap of 30s, attempts 1 to 6 wait 1, 2, 4, 8, 16 and 30s.
      auto backoff =
          BackoffFor(attempt, options.timing.backoff_initial, options.timing.backoff_max);
      Log("Reconnect attempt {} failed: {} (retry in {})", attempt, connected.error().message(),
          FormatDuration(backoff));
      // A shutdown does not cut the pause short; the next test of `done` ends the series.
      co_await Sleep(backoff);
    }
  }
}

asio::awaitable<bool> Client::messageLoop() {
  auto current = conn;
  for (;;) {
    if (done.closed()) co_return false;
    auto data = co_await current->Read();
    if (!data) {
      if (done.closed()) co_return false;
      const auto& failure = data.error();
      // Only a close code other than 1000 (normal) or 1001 (going away) is logged; a failure
      // without a close code is silent.
      if (failure.close_code && *failure.close_code != 1000 && *failure.close_code != 1001) {
        Log("Connection error: {}", failure.error.message());
      }
      co_return true;
    }
    auto msg = protocol::DecodeMessage(*data);
    // An undecodable message counts as a lost connection; the next Connect closes the old
    // connection when it replaces conn.
    if (!msg) co_return true;

    const std::string& type = msg->Type;
    if (type == "http_request") {
      // The request runs as its own task, so reading and answering pings go on while the local
      // server responds.
      Spawn(handleHTTPRequest(std::move(*msg)));
    } else if (type == "ping") {
      sendPong();
    } else if (type == "pong") {
      // Answers to our own pings need nothing.
    } else if (type == "error") {
      if (auto payload = protocol::DecodeErrorPayload(msg->Payload)) {
        Log("Server error: {}", payload->Message);
      }
    } else {
      Log("Unknown message type: {}", type);
    }
  }
}

asio::awaitable<void> Client::writeLoop(std::shared_ptr<Signal> stop) {
  // Bound to the connection it was started for: a writer of an ended connection
  // never writes to a later one, and nothing waits for it to finish.
  auto own = conn;
  for (;;) {
    // As used here, a negative choice means nothing is ready, 0 means the queue has an item, and
    // anything else means this connection's stop or the shutdown signal.
    int chosen = platform::PickReady(!writeCh.empty(), stop->closed(), done.closed());
    if (chosen < 0) {
      co_await platform::WaitAny(platform::kNoDeadline, writeCh.notifier(), stop->notifier(),
                                 done.notifier());
      continue;
    }
    if (chosen != 0) co_return;
    auto item = writeCh.TryPop();
    // Without a connection, the popped item is discarded.
    if (!own) continue;
    // The message goes out as one text frame built from three pieces: head, payload and tail.
    auto wire = protocol::EncodeParts(*item);
    std::vector<std::string_view> parts(3);
    parts[0] = wire.head;
    parts[1] = wire.payload;
    parts[2] = wire.tail;
    // A failed write loses the item; the reader notices a broken connection.
    (void)co_await own->WriteText(std::move(parts));
  }
}

asio::awaitable<void> Client::pingLoopWithStop(std::shared_ptr<Signal> stop) {
  platform::Ticker ticker(options.timing.ping_interval);
  for (;;) {
    int chosen = platform::PickReady(ticker.due(), stop->closed(), done.closed());
    if (chosen < 0) {
      co_await platform::WaitAny(ticker.next(), stop->notifier(), done.notifier());
      continue;
    }
    if (chosen != 0) co_return;
    ticker.Take();
    // Pings are queued like any other message, so they wait behind answers already in writeCh.
    if (!conn) continue;
    // A full queue drops the ping without a word.
    if (auto ping = protocol::NewMessage("ping", "")) Offer(std::move(*ping), nullptr);
  }
}

void Client::sendPong() {
  if (auto pong = protocol::NewMessage("pong", "")) Offer(std::move(*pong), nullptr);
}

void Client::Offer(protocol::Message msg, const char* log_when_full) {
  // TryPush fails only when the queue is full, and only callers that pass a text get a log line;
  // the rest drop the message silently.
  if (!writeCh.TryPush(std::move(msg)) && log_when_full != nullptr) Log("{}", log_when_full);
}

asio::awaitable<void> Client::handleHTTPRequest(protocol::Message msg) {
  auto request = protocol::DecodeHTTPRequestPayload(msg.Payload);
  if (!request) {
    Log("Failed to parse HTTP request: {}", request.error().message());
    // Failed requests are answered with a 502 under the same RequestID, so the service still gets
    // a response for it.
    sendErrorResponse(msg.RequestID, "Failed to parse request");
    co_return;
  }
  Log("{} {}", request->Method, request->Path);

  auto response = co_await forwarder->Forward(std::move(*request));
  if (!response) {
    std::string text = "Forward failed: " + response.error().message();
    Log("{}", text);
    sendErrorResponse(msg.RequestID, std::move(text));
    co_return;
  }

  auto answer = co_await BuildResponse(msg.RequestID, std::move(*response));
  if (!answer) {
    Log("Failed to create response message: {}", answer.error().message());
    // An encoding failure sends nothing at all for this request.
    co_return;
  }
  Offer(std::move(*answer), "Write channel full, dropping response");
}

void Client::sendErrorResponse(const std::string& requestID, std::string message) {
  protocol::HTTPResponsePayload payload;
  payload.StatusCode = 502;
  payload.Headers.emplace("Content-Type", "text/plain");
  payload.Body = std::move(message);
  auto answer = protocol::NewMessage("http_response", requestID, std::move(payload));
  if (answer) Offer(std::move(*answer), nullptr);
}

asio::awaitable<void> Client::keepAliveLoop() {
  // A bad URL ends the probe silently; Connect reports the same URL as invalid.
  auto address = ParseServiceURL(serverURL);
  if (!address) co_return;
  std::string healthURL = fmt::format("{}://{}/health", address->scheme, address->host);

  // The grid is laid from the task's start, before the first wait, so probes stay
  // on it whatever the first wait and each probe take.
  platform::Ticker ticker(options.timing.probe_interval);
  co_await Sleep(options.timing.probe_first_delay);

  auto probe_options = platform::HttpClientOptions::ForHealthProbe();
  probe_options.timeout = options.timing.probe_timeout;
  probe_options.ca_file = options.ca_file;
  platform::HttpClient probe(executor, std::move(probe_options));
  platform::HttpRequest request;
  request.url = healthURL;
  for (;;) {
    if (done.closed()) co_return;
    // The outcome is of no interest: the probe only keeps the service aware of us.
    (void)co_await probe.Do(request);

    for (;;) {
      // Waits until the next tick is due or shutdown begins, whichever comes first.
      int chosen = platform::PickReady(ticker.due(), done.closed());
      if (chosen == 1) co_return;
      if (chosen == 0) break;
      co_await platform::WaitAny(ticker.next(), done.notifier());
    }
    // Consumes the due tick, so the next probe waits for the following grid point.
    ticker.Take();
  }
}

}  // namespace vesperil::client
