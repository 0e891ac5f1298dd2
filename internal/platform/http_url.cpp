/*
 * Parses URL text into a Url's parts, checks host, user info and escapes the way common HTTP
 * clients do, and formats and resolves Urls again. ParseUrl rejects control bytes, splits off the
 * fragment and hands the rest to ParseBeforeFragment, which peels off scheme, query, authority and
 * path in that order and percent-encodes lenient bytes with EscapeLenient. ResolveReference merges
 * a reference into a base and cleans the path through ResolvePath and RemoveDotSegments. The three
 * Url formatting methods share Format and differ only in how user info and the fragment are
 * written.
 */
#include "internal/platform/http_url.hpp"

#include <algorithm>
#include <cstddef>

#include "internal/platform/http_quote.hpp"

namespace vesperil::platform {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// Bytes that may not stand raw in a request target but that clients send anyway.
bool NeedsEscape(char c) {
  // Every byte at or above 0x80 is escaped, so a UTF-8 "é" becomes "%C3%A9"; "%" is not in the
  // set, so an escape already written is kept as it is.
  return static_cast<unsigned char>(c) >= 0x80 ||
         std::string_view(" \"<>\\^`{|}").find(c) != std::string_view::npos;
}

std::string EscapeLenient(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (NeedsEscape(c)) {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The first malformed percent escape of `text` as written ("%zz", "%4", "%"), or
// nothing when every "%" starts two hexadecimal digits.
std::optional<std::string_view> BadEscape(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    // The length test comes before reading the two digits, so nothing past the end is read: in
    // "ab%4" the "%" is at 2, 2 + 2 >= 4, and "%4" is returned, since substr clamps the excerpt at
    // the end.
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
      return text.substr(i, 3);
    }
  }
  return std::nullopt;
}

Error EscapeError(std::string_view escape) { return Error("invalid URL escape " + Quote(escape)); }

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  // An empty port after the colon passes, so "h:" is accepted.
  return port.front() == ':' && std::all_of(port.begin() + 1, port.end(), IsDigit);
}

// Letters, digits and the characters host names and IP literals may hold.
bool AllowedInHost(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || IsAlpha(c) || IsDigit(c) ||
         std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

Result<void> CheckUserinfo(std::string_view userinfo) {
  for (char c : userinfo) {
    if (!IsAlpha(c) && !IsDigit(c) &&
        std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) {
      return Error("invalid userinfo");
    }
  }
  return Ok{};
}

Result<void> CheckHost(std::string_view host) {
  std::string_view port;
  // A bracketed literal takes its port from after the last "]", because the address itself holds
  // colons: "[::1]:8080" gives ":8080". Otherwise the last colon starts the port.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    port = host.substr(close + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  if (!ValidOptionalPort(port)) return Error("invalid port " + Quote(port) + " after host");
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      // A host holds escapes only for bytes of an encoded name or "%25" in a zone.
      auto escape = host.substr(i, 3);
      // A first digit of 0 to 7 means an ASCII byte, which must stand raw, so "%2F" fails while
      // "%C3" and "%25" pass; 'A' to 'F' compare above '8'.
      if (escape.size() < 3 || !IsHex(escape[1]) || !IsHex(escape[2]) ||
          (escape[1] < '8' && escape != "%25")) {
        return EscapeError(escape);
      }
    } else if (!AllowedInHost(host[i])) {
      return Error("invalid character " + Quote(host.substr(i, 1)) + " in host name");
    }
  }
  return Ok{};
}

// Go's net/url parse of everything before the fragment, which fixes which inputs
// count as URLs for the HTTP clients on the other side of the tunnel too.
Result<Url> ParseBeforeFragment(std::string_view rest) {
  Url url;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    // Letters continue, digits and "+-." continue only after the first byte, and ":" ends a
    // scheme. Any other byte, or a leading digit, ends the loop with no scheme, so "/x:y" stays
    // whole.
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      url.scheme.assign(rest.substr(0, i));
      std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(), [](char s) {
        return s >= 'A' && s <= 'Z' ? static_cast<char>(s - 'A' + 'a') : s;
      });
      rest.remove_prefix(i + 1);
    }
    break;
  }

  // The query is cut off before the authority is looked for, so a "/" or "@" in it never moves the
  // host; unlike the path it is not checked for bad escapes.
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = EscapeLenient(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.path = EscapeLenient(rest);  // an opaque URL such as "mailto:x"; never requested
      return url;
    }
    // Without a scheme, a colon in the first segment is refused: "a:b/c" fails while "./a:b" and
    // "a/b:c" pass.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }

  // Without a scheme, "///x" stays a path instead of giving an empty host.
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    auto authority = rest.substr(2);
    const auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last "@" ends the user info, so "//a@b@h" gives user info "a@b" and host "h".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      if (auto ok = CheckUserinfo(authority.substr(0, at)); !ok) return std::move(ok).error();
      url.userinfo.emplace(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    if (auto ok = CheckHost(authority); !ok) return std::move(ok).error();
    url.host.assign(authority);
  }

  if (auto bad = BadEscape(rest)) return EscapeError(*bad);
  url.path = EscapeLenient(rest);
  return url;
}

// Go's dot-segment removal: the result starts with "/", and a final "." or ".."
// leaves a trailing slash.
std::string RemoveDotSegments(std::string_view full) {
  // The leading empty element adds nothing, but the next one gets a "/", so "/a/b/../c" builds
  // "//a", "//a/b", back to "//a", then "//a/c"; the final erase turns that into "/a/c".
  std::string out = "/";
  bool first = true;
  std::string_view elem;
  std::string_view remaining = full;
  bool found = true;
  while (found) {
    const auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      const auto index = std::string_view(out).substr(1).rfind('/');
      // A ".." with nothing left to remove stays at the root: "/../../y" gives "/y".
      if (index == std::string_view::npos) {
        out.resize(1);
        first = true;
      } else {
        out.resize(index + 1);
      }
    } else {
      if (!first) out.push_back('/');
      out.append(elem);
      first = false;
    }
  }
  if (elem == "." || elem == "..") out.push_back('/');
  if (out.size() > 1 && out[1] == '/') out.erase(0, 1);
  return out;
}

std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full.assign(base);
  } else if (ref.front() != '/') {
    const auto slash = base.rfind('/');
    // A relative ref replaces the last segment of the base: base "/a/b" and ref "c" give "/a/c".
    full.assign(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1)).append(ref);
  } else {
    full.assign(ref);
  }
  // Both paths empty stays empty rather than becoming "/".
  if (full.empty()) return full;
  return RemoveDotSegments(full);
}

enum class UserinfoForm { kRedacted, kKept, kLeftOut };

std::string Format(const Url& url, UserinfoForm userinfo, bool with_fragment) {
  std::string out;
  if (!url.scheme.empty()) out.append(url.scheme).push_back(':');
  const bool with_userinfo = url.userinfo && userinfo != UserinfoForm::kLeftOut;
  if (!url.host.empty() || with_userinfo) {
    out.append("//");
    if (with_userinfo) {
      std::string_view info = *url.userinfo;
      const auto colon = info.find(':');
      // Only a password is masked: "user:pw" prints as "user:***"; user info without a colon
      // prints whole.
      if (userinfo == UserinfoForm::kRedacted && colon != std::string_view::npos) {
        out.append(info.substr(0, colon)).append(":***");
      } else {
        out.append(info);
      }
      out.push_back('@');
    }
    out.append(url.host);
    // A path without a leading slash gets one so host and path do not run together.
    if (!url.path.empty() && url.path.front() != '/') out.push_back('/');
  }
  out.append(url.path);
  if (url.query) out.append("?").append(*url.query);
  if (with_fragment && url.fragment) out.append("#").append(*url.fragment);
  return out;
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view name = host;
  if (name.starts_with('[')) {
    // "[::1]:80" gives "::1"; otherwise the part from the last colon is dropped, so
    // "Example.COM:8080" becomes "example.com".
    name = name.substr(1, name.find(']') - 1);
  } else if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

std::string_view Url::Port() const {
  std::string_view h = host;
  const auto colon = h.rfind(':');
  if (colon == std::string_view::npos) return {};
  // In "[::1]" the last colon lies inside the brackets, so there is no port.
  if (h.starts_with('[') && h.rfind(']') > colon) return {};
  return h.substr(colon + 1);
}

std::string Url::String() const { return Format(*this, UserinfoForm::kRedacted, true); }
std::string Url::RequestUrl() const { return Format(*this, UserinfoForm::kKept, false); }
std::string Url::RefererUrl() const { return Format(*this, UserinfoForm::kLeftOut, false); }

Result<Url> ParseUrl(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), IsControl)) {
    return Error("parse " + Quote(text) + ": invalid control character in URL");
  }
  const auto hash = text.find('#');
  const auto before = text.substr(0, hash);
  auto url = ParseBeforeFragment(before);
  // Errors before the fragment quote the text up to "#"; a fragment escape error quotes the whole
  // input.
  if (!url) return Error("parse " + Quote(before) + ": " + url.error().message());
  if (hash != std::string_view::npos) {
    const auto fragment = text.substr(hash + 1);
    if (auto bad = BadEscape(fragment)) {
      return Error("parse " + Quote(text) + ": " + EscapeError(*bad).message());
    }
    url->fragment.emplace(fragment);
  }
  return url;
}

Url ResolveReference(const Url& base, const Url& ref) {
  Url url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
  // A ref with its own scheme, host or user info stands alone: only a missing scheme comes from
  // the base, as for "//h/p", and only an absolute path is cleaned.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.userinfo) {
    if (ref.path.starts_with('/')) url.path = ResolvePath(ref.path, "");
    return url;
  }
  // A ref with neither path nor query, such as "#f", keeps the base query, and the base fragment
  // when it has none.
  if (ref.path.empty() && !ref.query) {
    url.query = base.query;
    if (!ref.fragment) url.fragment = base.fragment;
  }
  url.host = base.host;
  url.userinfo = base.userinfo;
  // An empty ref path keeps the base path, cleaned: "?q" against "/a/./b" gives "/a/b".
  url.path = ResolvePath(base.path, ref.path);
  return url;
}

}  // namespace vesperil::platform
