#include "internal/platform/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace vesperil::platform {
namespace {

std::string Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    // The upper-case name is tried first, and an empty variable counts as unset, so an empty
    // HTTP_PROXY falls through to http_proxy.
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An IPv4 or IPv6 address in network order, 4 or 16 bytes.
struct Ip {
  unsigned char bytes[16];
  int size = 0;
};

// A host name or a bracketed literal parses as neither family and gives nothing.
std::optional<Ip> ParseIp(std::string_view text) {
  std::string s(text);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.size = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.size = 16;
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(std::string_view host) {
  if (host == "localhost") return true;
  auto ip = ParseIp(host);
  if (!ip) return false;
  if (ip->size == 4) return ip->bytes[0] == 127;
  static const unsigned char v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // An IPv4 loopback address written as IPv6 (::ffff:127.x.y.z) is loopback too.
  static const unsigned char v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip->bytes, v4_mapped, 12) == 0) return ip->bytes[12] == 127;
  return std::memcmp(ip->bytes, v6_loopback, 16) == 0;
}

bool InCidr(const Ip& ip, std::string_view cidr) {
  auto slash = cidr.find('/');
  auto net = ParseIp(cidr.substr(0, slash));
  if (!net || net->size != ip.size) return false;
  int bits = 0;
  auto tail = cidr.substr(slash + 1);
  auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), bits);
  // The prefix length must fill the whole tail and fit the family, 0 to 32 or 0 to 128; "/0" then
  // matches every address of that family, and an IPv4 host never matches an IPv6 block.
  if (ec != std::errc() || end != tail.data() + tail.size() || bits < 0 || bits > ip.size * 8) {
    return false;
  }
  for (int i = 0; i < ip.size && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != (net->bytes[i] & mask)) return false;
  }
  return true;
}

// Whether one NO_PROXY entry exempts host:port. Entries are "*", an IP literal or
// CIDR block, or a domain: "example.com" covers the domain and its subdomains,
// ".example.com" and "*.example.com" the subdomains only. Any entry may end in
// ":port" to apply to that port alone.
bool Matches(std::string_view entry, std::string_view host, std::uint16_t port) {
  if (entry == "*") return true;
  auto host_ip = ParseIp(host);
  // Any entry with "/" is a CIDR block and never matches a host name.
  if (entry.find('/') != std::string_view::npos) return host_ip && InCidr(*host_ip, entry);

  // "[v6]:port", "[v6]", "name:port" or "name"; a bare IPv6 literal has several colons.
  std::string_view name = entry;
  std::optional<std::string_view> port_text;
  if (!name.empty() && name.front() == '[') {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    auto rest = name.substr(close + 1);
    name = name.substr(1, close - 1);
    if (rest.size() > 1 && rest.front() == ':') port_text = rest.substr(1);
  } else if (auto colon = name.rfind(':');
             colon != std::string_view::npos && name.find(':') == colon) {
    port_text = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  std::optional<std::uint16_t> entry_port;
  if (port_text) {
    std::uint16_t p = 0;
    if (std::from_chars(port_text->data(), port_text->data() + port_text->size(), p).ec !=
        std::errc()) {
      return false;
    }
    entry_port = p;
  }
  if (entry_port && *entry_port != port) return false;

  if (auto entry_ip = ParseIp(name)) {
    return host_ip && host_ip->size == entry_ip->size &&
           std::memcmp(host_ip->bytes, entry_ip->bytes, host_ip->size) == 0;
  }
  // Both wildcard forms become ".example.com", which matches "a.example.com" but not
  // "example.com".
  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.starts_with(".")) return host.ends_with(name);
  // A plain domain needs a dot before the match, so "example.com" covers "a.example.com" but not
  // "badexample.com".
  return host == name || (host.size() > name.size() && host.ends_with(name) &&
                          host[host.size() - name.size() - 1] == '.');
}

}  // namespace

ProxyEnvironment ProxyEnvironment::FromEnvironment() {
  return {Env("HTTP_PROXY", "http_proxy"), Env("HTTPS_PROXY", "https_proxy"),
          Env("NO_PROXY", "no_proxy")};
}

std::string ProxyEnvironment::ProxyFor(std::string_view scheme, std::string_view host,
                                       std::uint16_t port) const {
  std::string lower_host = Lower(host);
  // "Example.COM." is compared as "example.com".
  if (lower_host.ends_with('.')) lower_host.pop_back();
  // Every scheme other than https and wss uses http_proxy.
  bool secure = scheme == "https" || scheme == "wss";
  const std::string& proxy = secure ? https_proxy : http_proxy;
  // Loopback is decided before NO_PROXY is read, so no setting sends localhost through a proxy.
  if (proxy.empty() || IsLoopback(lower_host)) return {};

  std::string_view list = no_proxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto entry = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    // Entries are trimmed and lowercased and empty ones, as in "a,,b", are skipped; the first
    // match means a direct connection.
    if (!entry.empty() && Matches(Lower(entry), lower_host, port)) return {};
  }
  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

}  // namespace vesperil::platform
