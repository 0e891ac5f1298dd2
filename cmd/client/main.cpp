// vesperil: expose a local HTTP server to the internet through a tunnel service.

#include "cmd/client/update_check.hpp"
#include "internal/client/client.hpp"
#include "internal/platform/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/core.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
using vesperil::platform::Print;

constexpr std::string_view version = "1.0.0";
constexpr std::string_view defaultServerURL = VESPERIL_SERVER_URL;
constexpr std::string_view updateCheckURL = VESPERIL_UPDATE_URL;
constexpr std::string_view publicDomain = VESPERIL_PUBLIC_DOMAIN;

void printUsage() {
  Print(
      fmt::format("Vesperil v{} - Expose your localhost to the internet\n"
                  "\n"
                  "Usage: vesperil <port> [name]\n"
                  "\n"
                  "Arguments:\n"
                  "  port    Local port to expose\n"
                  "  name    Custom subdomain name (optional)\n"
                  "\n"
                  "Options:\n"
                  "  --version, -v    Show version\n"
                  "\n"
                  "Examples:\n"
                  "  vesperil 3000              # Random subdomain\n"
                  "  vesperil 3000 myapp        # https://myapp.{}\n",
                  version, publicDomain));
}

// A signed decimal that fits 64 bits and is above zero: an optional sign, digits
// (leading zeros allowed) and nothing else. No upper bound: the local connection
// is what fails for a port beyond 65535.
bool parsePort(std::string_view text, std::int64_t& port) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    if (text.front() == '-') return false;  // zero or below, or out of range: invalid alike
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return false;
  }
  port = static_cast<std::int64_t>(value);
  return port > 0;
}

// Thousands of requests in flight each hold a local connection.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

asio::awaitable<int> start(std::vector<std::string> args) {
  auto executor = co_await asio::this_coro::executor;
  // Nothing ever waits for the update check: every exit abandons it where it stands.
  asio::co_spawn(executor,
                 vesperil::checkForUpdates(std::string(updateCheckURL), std::string(version)),
                 asio::detached);

  std::int64_t port = 0;
  if (!parsePort(args[0], port)) {
    Print(fmt::format("Error: '{}' is not a valid port number\n\n", args[0]));
    printUsage();
    co_return 1;
  }
  std::string name = args.size() > 1 ? args[1] : std::string();

  auto client = vesperil::client::New(
      executor, vesperil::client::Config{std::string(defaultServerURL), port, name},
      vesperil::client::Options{});
  if (auto connected = co_await client->Connect(); !connected) {
    vesperil::platform::Log("Connection failed: {}", connected.error().message());
    co_return 1;
  }
  co_await client->Run();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--version" || args[0] == "-v")) {
    Print(fmt::format("vesperil version {}\n", version));
    return 0;
  }
  if (args.empty()) {
    printUsage();
    return 1;
  }

  // A peer that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  asio::io_context loop(1);
  asio::co_spawn(loop, start(std::move(args)), [](std::exception_ptr failure, int status) {
    // Exit at once, whatever tasks still run: output is never buffered, so
    // nothing is lost by skipping the usual teardown.
    std::_Exit(failure ? 1 : status);
  });
  loop.run();
  return 1;
}
