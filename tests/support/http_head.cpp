/*
 * Parses an HTTP request head into a RequestHead without rejecting anything: the request line is
 * split at its first and last spaces, each header line at its first colon with blanks trimmed from
 * the value, and malformed parts only clear the returned flag. EqualsIgnoringCase serves the
 * header lookups here and in the proxy and origin fixtures.
 */
#include "tests/support/http_head.hpp"

#include <algorithm>
#include <cctype>

namespace vesperil::testing {

std::optional<std::string> RequestHead::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

bool ParseRequestHead(std::string_view head, RequestHead& out) {
  bool well_formed = true;
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // Splitting at the first and last space keeps a target that contains spaces whole: "GET /a b
  // HTTP/1.1" gives target "/a b".
  auto first = line.find(' ');
  auto last = line.rfind(' ');
  out.method = line.substr(0, first);
  // With no space the whole line becomes the method, and target and version keep whatever they
  // held.
  if (first == std::string_view::npos) {
    well_formed = false;
  } else if (last == first) {
    out.target = line.substr(first + 1);
    well_formed = false;
  } else {
    out.target = line.substr(first + 1, last - first - 1);
    out.version = line.substr(last + 1);
  }
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  // Header lines are appended, so fields already in out.headers are kept; a line without a colon
  // is skipped but flags the head.
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    // An empty line ends the head even if bytes follow.
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      well_formed = false;
      continue;
    }
    out.headers.emplace_back(line.substr(0, colon), TrimBlanks(line.substr(colon + 1)));
  }
  return well_formed;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The unsigned char cast keeps bytes above 127 out of tolower's undefined negative
           // range.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace vesperil::testing
