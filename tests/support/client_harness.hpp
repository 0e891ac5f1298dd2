#pragma once

#include "internal/client/client.hpp"
#include "tests/support/output_capture.hpp"
#include "tests/support/tunnel_service.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vesperil::testing {

// Intervals of a few milliseconds, so the client's schedules run in test time.
client::Timing FastTiming();

// The registration the stand-in service sends first on every connection.
std::string Registration(std::string_view tunnel_id = "t-1",
                         std::string_view url = "https://one.example");

// A client driven on the test's own thread against a stand-in tunnel service, with
// its output captured. The client is shut down and drained before it goes away.
class ClientHarness : public ::testing::Test {
 protected:
  ClientHarness();
  ~ClientHarness() override;

  // Makes `client` for `server_url` (default: the service) with `options`.
  void MakeClient(std::string server_url = {}, std::string tunnel_name = {},
                  client::Options options = DefaultOptions(), std::int64_t local_port = 1);
  static client::Options DefaultOptions();

  // Runs the loop until `done()` holds or `bound` passes; returns done().
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(10));

  // Runs `task` on the loop to its end (bounded) and returns its result.
  template <class T>
  T Await(boost::asio::awaitable<T> task,
          std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::optional<T> result;
    boost::asio::co_spawn(loop_, std::move(task),
                          [&](std::exception_ptr, T value) { result.emplace(std::move(value)); });
    EXPECT_TRUE(RunUntil([&] { return result.has_value(); }, bound)) << "task did not finish";
    return result ? std::move(*result) : T{};
  }

  // Connects (which must succeed), starts Run and returns the service's side.
  std::shared_ptr<ServiceConn> ConnectAndRun();
  // Runs the loop until the service sees the next connection, and returns it.
  std::shared_ptr<ServiceConn> AcceptNext();
  // The client's next message as the service receives it, driving the loop meanwhile.
  std::optional<std::string> NextMessage(
      ServiceConn& conn, std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Whether a log line equal to `line` has been written, driving the loop up to `bound`.
  bool WaitForLog(const std::string& line,
                  std::chrono::milliseconds bound = std::chrono::seconds(10));
  bool HasLog(const std::string& line) const;
  bool RunFinished() const { return run_finished_; }

  boost::asio::io_context loop_;
  FakeTunnelService service_;
  OutputCapture output_;
  std::unique_ptr<client::Client> client_;
  bool run_finished_ = false;
};

}  // namespace vesperil::testing
