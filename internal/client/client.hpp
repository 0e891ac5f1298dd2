#pragma once

#include "internal/client/forwarder.hpp"
#include "internal/client/timing.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/event.hpp"
#include "internal/platform/proxy.hpp"
#include "internal/protocol/messages.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace boost::asio {
template <class Executor>
class basic_signal_set;
}

namespace vesperil::platform {
class WebSocket;
}

namespace vesperil::client {

// The settings of one run.
struct Config {
  std::string ServerURL;
  std::int64_t LocalPort = 0;
  std::string TunnelName;
};

// What the environment and the tests supply besides the run's settings.
struct Options {
  Timing timing;
  platform::ProxyEnvironment proxy = platform::ProxyEnvironment::FromEnvironment();
  std::string ca_file;         // extra trust anchor for the service (tests); empty: system store
  bool handle_signals = true;  // Run takes over SIGINT and SIGTERM
};

// The tunnel client: one per run. Every operation runs on the executor given to New,
// on one thread; the tasks share the fields below without locks for that reason.
class Client {
 public:
  Client(boost::asio::any_io_executor executor, Config cfg, Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens a connection to the tunnel service, registers the tunnel and prints the banner.
  boost::asio::awaitable<Result<void>> Connect();

  // Serves connection after connection until shutdown; returns once it has begun.
  boost::asio::awaitable<void> Run();

  // Begins shutdown as the first SIGINT or SIGTERM does.
  void Shutdown();

  const std::string& localAddress() const noexcept { return localAddr; }

 private:
  using Signal = platform::Event;

  boost::asio::awaitable<bool> messageLoop();
  boost::asio::awaitable<void> writeLoop(std::shared_ptr<Signal> stop);
  boost::asio::awaitable<void> pingLoopWithStop(std::shared_ptr<Signal> stop);
  void sendPong();
  boost::asio::awaitable<void> handleHTTPRequest(protocol::Message msg);
  void sendErrorResponse(const std::string& requestID, std::string message);
  boost::asio::awaitable<void> keepAliveLoop();
  boost::asio::awaitable<void> signalTask();
  void Spawn(boost::asio::awaitable<void> task);
  void Offer(protocol::Message msg, const char* log_when_full);

  boost::asio::any_io_executor executor;
  Options options;

  std::string serverURL;
  std::string localAddr;
  std::string tunnelName;
  std::unique_ptr<Forwarder> forwarder;
  std::shared_ptr<platform::WebSocket> conn;
  platform::BoundedQueue<protocol::Message> writeCh{kWriteQueueCapacity};
  Signal done;
  std::unique_ptr<boost::asio::basic_signal_set<boost::asio::any_io_executor>> sigCh;
};

// Builds the client. Cannot fail, opens no connection and starts no task.
std::unique_ptr<Client> New(boost::asio::any_io_executor executor, Config cfg,
                            Options options = {});

// "name=" query escaping: letters, digits and -_.~ stay, a space becomes "+",
// every other byte is %XX with upper-case hex.
std::string QueryEscape(std::string_view text);

}  // namespace vesperil::client
