// The command line of the real binary: help, version, port errors, exit statuses.

#include "tests/support/child_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace vesperil::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string kHelp =
    "Vesperil v1.0.0 - Expose your localhost to the internet\n"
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
    "  vesperil 3000 myapp        # https://myapp." VESPERIL_PUBLIC_DOMAIN "\n";

// Nothing of these runs may reach a network: a proxy that refuses at once catches
// any attempt without waiting on a time-out.
const std::map<std::string, std::string> kNoNetwork = {{"HTTPS_PROXY", "http://127.0.0.1:1"},
                                                       {"HTTP_PROXY", "http://127.0.0.1:1"}};

TEST(CliTest, VersionLineWhateverFollows) {
  for (auto args : {std::vector<std::string>{"-v"},
                    {"--version"},
                    {"--version", "3000", "x"},
                    {"-v", "not-a-port"}}) {
    auto run = RunToEnd(VESPERIL_BINARY, args, kNoNetwork);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "vesperil version 1.0.0\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(CliTest, NoArgumentPrintsHelpAndFails) {
  auto run = RunToEnd(VESPERIL_BINARY, {}, kNoNetwork);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, kHelp);
  EXPECT_EQ(run.err, "");
}

TEST(CliTest, InvalidPortsEchoTheArgumentThenTheHelp) {
  const char* invalid[] = {
      "0",      "-1",        "3000abc",  " 3000",  "",     "9223372036854775808",
      "-V",     "--Version", "-version", "--help", "-h",   "+",
      "++8080", "+-1",       "0x50",     "3_000",  "80.0", "-0"};
  for (const char* arg : invalid) {
    SCOPED_TRACE(arg);
    auto run = RunToEnd(VESPERIL_BINARY, {arg}, kNoNetwork);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Error: '" + std::string(arg) + "' is not a valid port number\n\n" + kHelp);
    EXPECT_EQ(run.err, "");
  }
}

TEST(CliTest, FailedFirstConnectionIsFatal) {
  // Valid ports (sign, leading zeros, beyond 65535, the 64-bit maximum) all get as
  // far as connecting; with the service out of reach that attempt is fatal.
  for (const char* port : {"3000", "+8080", "008080", "65536", "9223372036854775807"}) {
    SCOPED_TRACE(port);
    auto run = RunToEnd(VESPERIL_BINARY, {port, "my app"}, kNoNetwork);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
    EXPECT_THAT(run.err, MatchesRegex(stamp + "Connecting to [^\n]+\n" + stamp +
                                      "Connection failed: failed to connect: [^\n]+\n"));
    EXPECT_THAT(run.err, HasSubstr(" Connecting to wss://" VESPERIL_SERVER_HOST
                                   "/ws/connect?name=my+app...\n"));
  }
}

}  // namespace
}  // namespace vesperil::testing
