/*
 * Tests proxy selection: ProxyFor picks the HTTP or HTTPS proxy by URL scheme, and returns an
 * empty string when the host is loopback or a NO_PROXY entry covers it. FromEnvironment builds a
 * ProxyEnvironment from the process's proxy variables. A table runs each host and NO_PROXY pair
 * against two fixed proxy URLs. The environment test uses a scoped guard that swaps out the real
 * variables, so each case sees only the variables it sets.
 */
#include "internal/platform/proxy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace vesperil::platform {
namespace {

// One ProxyFor call and its expected answer; no_proxy is the raw list as NO_PROXY would hold it,
// blanks and empty items included.
struct Case {
  const char* scheme;
  const char* host;
  std::uint16_t port;
  const char* no_proxy;
  const char* expected;  // the proxy, or "" for a direct connection
};

// Distinct names and ports let a failed expectation show which of the two proxies was chosen.
constexpr const char* kPlain = "http://plain-proxy:3128";
constexpr const char* kSecure = "http://secure-proxy:3129";

TEST(ProxyForTest, ChoosesTheProxyBySchemeAndHonoursNoProxy) {
  const Case cases[] = {
      // The scheme picks the variable.
      {"ws", "example.com", 80, "", kPlain},
      {"http", "example.com", 80, "", kPlain},
      {"wss", "example.com", 443, "", kSecure},
      {"https", "example.com", 443, "", kSecure},
      // Loopback never goes through a proxy.
      {"wss", "localhost", 443, "", ""},
      {"wss", "LOCALHOST.", 443, "", ""},
      {"wss", "127.0.0.1", 443, "", ""},
      {"wss", "127.9.8.7", 443, "", ""},
      {"wss", "::1", 443, "", ""},
      {"wss", "::ffff:127.0.0.1", 443, "", ""},
      {"wss", "::ffff:10.0.0.1", 443, "", kSecure},
      {"wss", "0.0.0.0", 443, "", kSecure},
      // Everything.
      {"wss", "example.com", 443, "*", ""},
      {"wss", "10.1.2.3", 443, "*", ""},
      // A domain covers itself and its subdomains, not look-alikes.
      {"wss", "example.com", 443, "example.com", ""},
      {"wss", "api.eu.example.com", 443, "example.com", ""},
      {"wss", "badexample.com", 443, "example.com", kSecure},
      {"wss", "example.com.evil", 443, "example.com", kSecure},
      // A leading dot or "*." means subdomains only.
      {"wss", "api.example.com", 443, ".example.com", ""},
      {"wss", "example.com", 443, ".example.com", kSecure},
      {"wss", "api.example.com", 443, "*.example.com", ""},
      {"wss", "example.com", 443, "*.example.com", kSecure},
      // Letter case and blanks in the list don't matter; a trailing dot on the host neither.
      {"wss", "Api.Example.COM", 443, "EXAMPLE.com", ""},
      {"wss", "example.com.", 443, "example.com", ""},
      {"wss", "example.com", 443, " other.org , example.com ", ""},
      {"wss", "example.com", 443, ",,other.org,", kSecure},
      // IP literals and CIDR blocks, both families.
      {"wss", "10.1.2.3", 443, "10.1.2.3", ""},
      {"wss", "10.1.2.4", 443, "10.1.2.3", kSecure},
      {"wss", "10.200.1.1", 443, "10.0.0.0/8", ""},
      {"wss", "11.0.0.1", 443, "10.0.0.0/8", kSecure},
      {"wss", "192.168.1.77", 443, "192.168.1.64/26", ""},
      {"wss", "192.168.1.128", 443, "192.168.1.64/26", kSecure},
      {"wss", "fd00::1", 443, "fd00::1", ""},
      {"wss", "fd12::1", 443, "fd00::/8", ""},
      {"wss", "fe80::1", 443, "fd00::/8", kSecure},
      {"wss", "example.com", 443, "10.0.0.0/8", kSecure},
      // A port narrows an entry to that port.
      {"wss", "example.com", 8443, "example.com:8443", ""},
      {"wss", "example.com", 443, "example.com:8443", kSecure},
      {"wss", "10.1.2.3", 443, "10.1.2.3:443", ""},
      {"wss", "10.1.2.3", 80, "10.1.2.3:443", kSecure},
      {"wss", "fd00::1", 443, "[fd00::1]:443", ""},
      {"wss", "fd00::1", 80, "[fd00::1]:443", kSecure},
      {"wss", "fd00::1", 80, "[fd00::1]", ""},
  };
  for (const Case& c : cases) {
    // Labels any failure with the URL and list, since one table holds dozens of rows.
    SCOPED_TRACE(std::string(c.scheme) + "://" + c.host + ":" + std::to_string(c.port) +
                 " NO_PROXY=" + c.no_proxy);
    // The fields are, in order, http_proxy, https_proxy and no_proxy, so ws and http rows expect
    // kPlain and wss and https rows expect kSecure.
    ProxyEnvironment environment{kPlain, kSecure, c.no_proxy};
    EXPECT_EQ(environment.ProxyFor(c.scheme, c.host, c.port), c.expected);
  }
}

TEST(ProxyForTest, TakesAProxyWithoutSchemeAsHttp) {
  ProxyEnvironment environment{"127.0.0.1:3128", "socks5://proxy:1080", ""};
  EXPECT_EQ(environment.ProxyFor("ws", "example.com", 80), "http://127.0.0.1:3128");
  EXPECT_EQ(environment.ProxyFor("wss", "example.com", 443), "socks5://proxy:1080");
  // A default ProxyEnvironment holds no proxies, so every lookup answers with a direct connection.
  EXPECT_EQ(ProxyEnvironment{}.ProxyFor("wss", "example.com", 443), "");
}

// Sets proxy variables for one test and puts the whole environment of proxy
// variables back as it was afterwards.
class ProxyVariables {
 public:
  // Both spellings of each variable, because FromEnvironment prefers the upper-case name and falls
  // back to the lower-case one.
  static constexpr const char* kNames[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY",   "no_proxy"};

  // Clears every listed variable after recording it, so each case starts from an empty proxy
  // environment.
  ProxyVariables() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // Copies the value into a std::string, because the pointer from getenv may not survive the
      // later setenv and unsetenv calls; nullopt marks a variable that was unset.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
  }
  // Unsets the names that were absent rather than leaving them empty, because FromEnvironment
  // treats an empty upper-case value differently from a missing one.
  ~ProxyVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // The final 1 overwrites any value already set.
  void Set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  // Keyed by name, one entry for each of kNames.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ProxyEnvironmentTest, ReadsUpperCaseBeforeLowerCase) {
  struct EnvCase {
    const char* name;
    std::map<std::string, std::string> variables;
    ProxyEnvironment expected;
  };
  // The last row shows that an empty HTTPS_PROXY or NO_PROXY falls back to the lower-case variable
  // instead of meaning "none".
  const EnvCase cases[] = {
      {"nothing set", {}, {"", "", ""}},
      {"lower case only",
       {{"http_proxy", "http://l:1"}, {"https_proxy", "http://l:2"}, {"no_proxy", "l.org"}},
       {"http://l:1", "http://l:2", "l.org"}},
      {"upper case wins",
       {{"HTTP_PROXY", "http://u:1"},
        {"http_proxy", "http://l:1"},
        {"HTTPS_PROXY", "http://u:2"},
        {"https_proxy", "http://l:2"},
        {"NO_PROXY", "u.org"},
        {"no_proxy", "l.org"}},
       {"http://u:1", "http://u:2", "u.org"}},
      {"an empty upper-case value counts as unset",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://l:2"}, {"NO_PROXY", ""}, {"no_proxy", "*"}},
       {"", "http://l:2", "*"}},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One guard per iteration: its destructor restores the real variables before the next case
    // sets its own.
    ProxyVariables variables;
    for (const auto& [name, value] : c.variables) variables.Set(name.c_str(), value.c_str());
    // Reads the variables only after the case has set them, so the result reflects exactly this
    // row.
    ProxyEnvironment environment = ProxyEnvironment::FromEnvironment();
    EXPECT_EQ(environment.http_proxy, c.expected.http_proxy);
    EXPECT_EQ(environment.https_proxy, c.expected.https_proxy);
    EXPECT_EQ(environment.no_proxy, c.expected.no_proxy);
  }
}

}  // namespace
}  // namespace vesperil::platform
