#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesperil::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The request line and header lines of one HTTP/1.1 request, as a fixture received them.
struct RequestHead {
  std::string method;
  std::string target;
  std::string version;
  Fields headers;  // in order, names as received, values without surrounding blanks

  // The first value of `name` (any letter case), or nothing.
  std::optional<std::string> Header(std::string_view name) const;
};

// Reads the request line and the header lines of `head` into `out`, up to the first
// empty line or the end of `head`. False when the request line lacks a method, target
// or version or a header line has no colon; whatever could be read is filled in even
// then, for fixtures that keep going on a sloppy request.
bool ParseRequestHead(std::string_view head, RequestHead& out);

bool EqualsIgnoringCase(std::string_view a, std::string_view b);
// `s` without leading and trailing spaces and tabs.
std::string_view TrimBlanks(std::string_view s);

}  // namespace vesperil::testing
