/*
 * Checks request methods and header fields against HTTP's token and field-value rules, and puts
 * header names in canonical letter case. One table of allowed token bytes, built at compile time,
 * serves all of them.
 */
#include "internal/platform/http_headers.hpp"

#include <algorithm>
#include <array>

#include "internal/platform/http_quote.hpp"

namespace vesperil::platform {
namespace {

constexpr std::array<bool, 256> MakeTokenTable() {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}

constexpr std::array<bool, 256> kTokenChar = MakeTokenTable();

bool IsTokenChar(char c) { return kTokenChar[static_cast<unsigned char>(c)]; }

}  // namespace

bool IsHttpToken(std::string_view text) {
  // An empty string is not a token, so an empty method or header name fails.
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // Example: "x-FOO-bar" becomes "X-Foo-Bar", while a letter after a digit stays lower case, so
  // "x1y" becomes "X1y".
  if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Result<void> ValidateMethod(std::string_view method) {
  if (IsHttpToken(method)) return Ok{};
  return Error("invalid method " + Quote(method));
}

Result<void> ValidateHeader(std::string_view name, std::string_view value) {
  if (!IsHttpToken(name)) return Error("invalid header field name " + Quote(name));
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Tab and bytes from 0x80 up pass, and so does an empty value.
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return Error("invalid header field value for " + Quote(name));
    }
  }
  return Ok{};
}

}  // namespace vesperil::platform
