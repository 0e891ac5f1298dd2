#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/platform/error.hpp"

// The JSON reader and writer behind the tunnel messages. Only what the messages
// need: strings written with the escaping the service expects, and objects read
// into a fixed table of members.
namespace vesperil::protocol::detail {

// Writing.

// The size of `s` once escaped (quotes not counted). Escaping only ever
// lengthens, so this equals s.size() exactly when `s` needs no escaping.
std::size_t EscapedSize(std::string_view s);
// Appends `s` as a JSON string: `"` and `\` backslashed, control characters as
// short escapes or \u00XX, `<` `>` `&` U+2028 U+2029 as \u escapes (the text may
// end up inside HTML or JavaScript), and each byte that does not start a valid
// UTF-8 sequence as \ufffd. Everything else, DEL included, is copied as is.
void AppendQuoted(std::string& out, std::string_view s);
// Appends the inside of that JSON string, without the quotes.
void AppendEscaped(std::string& out, std::string_view s);

// Reading.

// Where a member's value goes.
struct StringTarget {  // a string; null leaves it as it is
  std::string* value;
};
struct RawTarget {  // any value, kept as its exact text
  std::string* text;
};
struct HeadersTarget {  // an object of strings; null clears it, a null entry is ""
  std::map<std::string, std::string>* headers;
};
struct IntTarget {  // a number without fraction or exponent; null leaves it as it is
  int* value;
};
using Target = std::variant<StringTarget, RawTarget, HeadersTarget, IntTarget>;

struct Field {
  std::string_view name;  // ASCII
  Target target;
};

enum class Extent {
  // Only the first value counts; whatever follows it is never looked at. Running
  // out of text, or having none, is "unexpected EOF".
  kFirstValue,
  // The text is one value with nothing but white space around it.
  kWholeText,
};

// Reads an object (or null, which sets nothing) into `fields`. Member names match
// field names without regard to case, by Unicode simple case folding: besides the
// ASCII letters, U+212A KELVIN SIGN folds to k and U+017F LATIN SMALL LETTER LONG S
// to s. Unknown members are checked and skipped; of a repeated member the later one
// wins (a repeated header object adds to the first). Syntax errors take precedence
// over type errors, which are reported naming `record`.
Result<void> DecodeObject(std::string_view json, std::string_view record,
                          std::span<const Field> fields, Extent extent);

}  // namespace vesperil::protocol::detail
