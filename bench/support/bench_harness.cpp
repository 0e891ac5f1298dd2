#include "bench/support/bench_harness.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

namespace vesperil::bench {

namespace {

using namespace std::chrono_literals;

// Sent first on each connection the service accepts.
constexpr std::string_view kRegistration =
    R"({"type":"tunnel_registered","payload":{"tunnel_id":"t","url":"https://b.example"}})";

// The fields of /proc/<pid>/stat from the third (the state) on: the command
// before them may hold blanks and parentheses.
std::vector<std::string> StatFields(const std::filesystem::path& stat_file) {
  std::ifstream stat(stat_file);
  std::string text;
  std::getline(stat, text);
  // The last ')' closes the command. For "12 (a) b) S 1 …" the rest is " S 1 …", so fields[0] is
  // the state "S".
  const auto end = text.rfind(')');
  std::vector<std::string> fields;
  // With an unreadable file or no ')', the empty result makes ReadUsage return nullopt through its
  // size check.
  if (end == std::string::npos) return fields;
  std::istringstream rest(text.substr(end + 1));
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  return fields;
}

testing::FakeTunnelService::Options TlsService(const testing::TestCa& ca) {
  testing::FakeTunnelService::Options options;
  options.tls = &ca;
  return options;
}

}  // namespace

std::optional<Usage> ReadUsage(pid_t pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir / "status");
  const auto stat = StatFields(dir / "stat");
  // Index i holds field i+3, so 13 entries guarantee that stat[11] and stat[12] exist.
  if (!status || stat.size() < 13) return std::nullopt;
  Usage usage;
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    fields >> key >> value;
    // VmRSS and VmHWM are in kB as status lists them; Threads is a count.
    if (key == "VmRSS:") usage.rss_kib = value;
    if (key == "VmHWM:") usage.hwm_kib = value;
    if (key == "Threads:") usage.threads = value;
  }
  // utime and stime, the 14th and 15th fields, in clock ticks.
  usage.cpu_seconds = static_cast<double>(std::stol(stat[11]) + std::stol(stat[12])) /
                      static_cast<double>(sysconf(_SC_CLK_TCK));
  return usage;
}

RunningClient::RunningClient(const std::string& binary, std::uint16_t local_port,
                             std::map<std::string, std::string> env)
    : child_(binary, {std::to_string(local_port)}, std::move(env)),
      reader_([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          {
            // The reader, WaitForStdout and Stderr all take mutex_, so child_ is never touched by
            // two threads at once.
            std::lock_guard lock(mutex_);
            (void)child_.Stderr();  // reads whatever either stream holds
          }
          std::this_thread::sleep_for(2ms);
        }
      }) {}

RunningClient::~RunningClient() {
  // Stopping and joining the reader first keeps it off child_ while the child is signalled and
  // waited for.
  reader_.request_stop();
  reader_.join();
  child_.Signal(SIGTERM);
  (void)child_.Wait(5s);
}

bool RunningClient::WaitForStdout(const std::string& needle, Clock::duration bound) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (child_.Stdout().find(needle) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::string RunningClient::Stderr() {
  std::lock_guard lock(mutex_);
  return child_.Stderr();
}

TunnelRig::TunnelRig(testing::OriginHandler handler)
    : service_(TlsService(ca_)), origin_(std::move(handler)) {
  service_.SetOnAccept([](testing::ServiceConn& conn) { conn.SendText(kRegistration); });
  // Every connection that reaches the proxy goes to the service.
  proxy_.RouteAllTo(service_.port());
}

std::unique_ptr<TunnelRig> TunnelRig::Start(const std::string& binary,
                                            testing::OriginHandler handler) {
  std::unique_ptr<TunnelRig> rig(new TunnelRig(std::move(handler)));
  const std::string proxy = rig->proxy_.url();
  // Both spellings are set, and the empty NO_PROXY lets no host bypass the proxy. SSL_CERT_FILE
  // makes the client trust the test CA.
  std::map<std::string, std::string> env = {{"HTTPS_PROXY", proxy},
                                            {"https_proxy", proxy},
                                            {"NO_PROXY", ""},
                                            {"no_proxy", ""},
                                            {"SSL_CERT_FILE", rig->ca_.ca_file()}};
  auto& client = rig->client_.emplace(binary, rig->origin_.port(), std::move(env));
  rig->conn_ = rig->service_.Accept(20s);
  // On nullptr, destroying the rig terminates the client through ~RunningClient.
  if (!rig->conn_ || !client.WaitForStdout("Tunnel established!", 20s)) {
    std::fprintf(stderr, "the client did not register\n%s", client.Stderr().c_str());
    return nullptr;
  }
  // Let start-up work (the update check, which fails here) finish before any
  // figure is taken.
  std::this_thread::sleep_for(1s);
  return rig;
}

std::string RandomBytes(std::size_t size) {
  std::mt19937_64 random(20240611);
  std::string bytes(size, '\0');
  // The fixed seed gives the same bytes on every run. For size 10, the first word fills bytes 0–7
  // low byte first, and the second word fills only bytes 8 and 9.
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) {
      bytes[i + j] = static_cast<char>(word >> (8 * j));
    }
  }
  return bytes;
}

// For example, 2048 KiB gives 2.0.
double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace vesperil::bench
