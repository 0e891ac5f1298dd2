#include "tests/support/client_harness.hpp"

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <thread>

namespace vesperil::testing {

using namespace std::chrono_literals;

// Backoff runs from 1 ms to 8 ms so reconnects are quick; the long ping and probe intervals keep
// heartbeats and probes out of a test unless it shortens them.
client::Timing FastTiming() {
  client::Timing timing;
  timing.open_timeout = 2s;
  timing.ping_interval = 10s;  // tests that watch the heartbeat shorten it
  timing.backoff_initial = 1ms;
  timing.backoff_max = 8ms;
  timing.probe_first_delay = 10s;
  timing.probe_interval = 50s;
  timing.probe_timeout = 1s;
  timing.local_connect_timeout = 1s;
  timing.local_overall_timeout = 5s;
  return timing;
}

// The values are pasted in without JSON escaping, so they must hold no quote or backslash.
std::string Registration(std::string_view tunnel_id, std::string_view url) {
  return std::string(R"({"type":"tunnel_registered","payload":{"tunnel_id":")") +
         std::string(tunnel_id) + R"(","url":")" + std::string(url) + R"("}})";
}

ClientHarness::ClientHarness() {
  service_.SetOnAccept([](ServiceConn& conn) { conn.SendText(Registration()); });
}

ClientHarness::~ClientHarness() {
  if (client_) {
    client_->Shutdown();
    // The condition never holds, so the loop runs the full 20 ms to let handlers started by
    // Shutdown finish before the client is destroyed.
    RunUntil([] { return false; }, 20ms);
    client_.reset();
  }
}

client::Options ClientHarness::DefaultOptions() {
  client::Options options;
  options.timing = FastTiming();
  options.proxy = {};
  // No proxy, and the test process's signal handling is left alone.
  options.handle_signals = false;
  return options;
}

void ClientHarness::MakeClient(std::string server_url, std::string tunnel_name,
                               client::Options options, std::int64_t local_port) {
  // By default the client targets the service on loopback over plain http.
  if (server_url.empty()) server_url = "http://127.0.0.1:" + std::to_string(service_.port());
  client_ = client::New(loop_.get_executor(),
                        client::Config{std::move(server_url), local_port, std::move(tunnel_name)},
                        std::move(options));
}

bool ClientHarness::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return done();
    // restart is needed because run_one_for leaves the context stopped once it runs out of work.
    // Each slice runs at most one handler for at most 2 ms; when none ran, the 1 ms sleep keeps
    // the wait on other threads from spinning.
    loop_.restart();
    if (loop_.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, 2ms)) ==
        0) {
      std::this_thread::sleep_for(1ms);
    }
  }
  return true;
}

std::shared_ptr<ServiceConn> ClientHarness::ConnectAndRun() {
  if (!client_) MakeClient();
  // A failed connect is recorded but the harness goes on, so AcceptNext then reports no
  // connection.
  auto connected = Await(client_->Connect());
  EXPECT_TRUE(connected.ok()) << (connected.ok() ? "" : connected.error().message());
  // Run is started in the background; run_finished_ is set when it ends, whether normally or by
  // exception.
  boost::asio::co_spawn(loop_, client_->Run(),
                        [this](std::exception_ptr) { run_finished_ = true; });
  return AcceptNext();
}

std::shared_ptr<ServiceConn> ClientHarness::AcceptNext() {
  std::shared_ptr<ServiceConn> conn;
  // Each check waits up to 1 ms for the service, then the loop gets another slice.
  RunUntil([&] { return (conn = service_.Accept(1ms)) != nullptr; });
  EXPECT_NE(conn, nullptr) << "no connection reached the service";
  return conn;
}

std::optional<std::string> ClientHarness::NextMessage(ServiceConn& conn,
                                                      std::chrono::milliseconds bound) {
  std::optional<std::string> message;
  // The zero bound makes each check non-blocking so the loop keeps running the client between
  // checks.
  RunUntil([&] { return (message = conn.NextMessage(0ms)).has_value(); }, bound);
  return message;
}

bool ClientHarness::HasLog(const std::string& line) const {
  auto lines = output_.LogLines();
  // Only a whole line equal to `line` counts, not a substring.
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool ClientHarness::WaitForLog(const std::string& line, std::chrono::milliseconds bound) {
  return RunUntil([&] { return HasLog(line); }, bound);
}

}  // namespace vesperil::testing
