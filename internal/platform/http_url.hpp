#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.hpp"

namespace vesperil::platform {

// A URL or a relative reference, split into its parts as written. Parsing is as
// lenient as common HTTP clients are: bytes that HTTP does not allow raw in a
// request target but that clients do send (space, `"`, `<`, `>`, `\`, `^`, a
// backtick, `{`, `|`, `}` and bytes above 0x7F) are percent-encoded in the path and
// query rather than refused; everything else stays byte for byte.
struct Url {
  std::string scheme;                   // lower case; empty in a relative reference
  std::optional<std::string> userinfo;  // without the "@"
  std::string host;                     // with its port when one is written; empty: none
  std::string path;                     // escaped form, sent as is
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // The host without port and brackets, ASCII letters lower case.
  std::string Hostname() const;
  // The port as written, or empty.
  std::string_view Port() const;

  // The whole URL for messages; a password in the user info shows as "***".
  std::string String() const;
  // The URL to request: user info kept, fragment left out.
  std::string RequestUrl() const;
  // The URL as a Referer names it: no user info, no fragment.
  std::string RefererUrl() const;
};

// Parses an absolute URL or a relative reference. Fails, in the words common URL
// parsers use (`parse "http://h/%zz": invalid URL escape "%zz"`), on a control
// byte, a malformed percent escape in the path or fragment, a bad port, a
// character not allowed in a host name, or a colon in a first relative segment.
Result<Url> ParseUrl(std::string_view text);

// `ref` resolved against `base` (RFC 3986, section 5.2), dot segments removed.
Url ResolveReference(const Url& base, const Url& ref);

}  // namespace vesperil::platform
