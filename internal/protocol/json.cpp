#include "internal/protocol/json.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

namespace vesperil::protocol::detail {
namespace {

// Word-at-a-time scanning: long runs of ordinary text (a base64 body is one run
// of many MiB) are checked eight bytes per step and copied in one piece.

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

std::uint64_t Load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Each is non-zero exactly when at least one byte of `w` qualifies.
constexpr std::uint64_t AnyZero(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }
constexpr std::uint64_t AnyEqual(std::uint64_t w, unsigned char c) {
  return AnyZero(w ^ (kOnes * c));
}
constexpr std::uint64_t AnyBelow(std::uint64_t w, unsigned char n) {  // n <= 0x80
  return (w - kOnes * n) & ~w & kHighs;
}
constexpr std::uint64_t AnyNonAscii(std::uint64_t w) { return w & kHighs; }

// The length of the valid UTF-8 sequence at p (lead byte >= 0x80), or 0 when that
// byte does not start one: overlong forms, UTF-16 surrogates and code points past
// U+10FFFF are invalid, as is a sequence cut short.
std::size_t Utf8SequenceSize(const unsigned char* p, std::size_t available) {
  const unsigned char lead = p[0];
  auto continuation = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < available && p[i] >= lo && p[i] <= hi;
  };
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return continuation(1) ? 2 : 0;
  if (lead < 0xF0) {
    const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
    return continuation(1, lo, hi) && continuation(2) ? 3 : 0;
  }
  if (lead < 0xF5) {
    const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, lo, hi) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void AppendUtf8(std::string& out, std::uint32_t rune) {
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | rune >> 6));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | rune >> 12));
    out.push_back(static_cast<char>(0x80 | (rune >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | rune >> 18));
    out.push_back(static_cast<char>(0x80 | (rune >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

// ---------------------------------------------------------------------------
// Writing

struct EscapeText {
  std::array<char, 6> text{};
  std::size_t size = 0;  // 0: the byte is written as itself
};

constexpr EscapeText ShortEscape(char c) { return {{'\\', c}, 2}; }
constexpr EscapeText UnicodeEscape(unsigned c) {
  constexpr std::string_view hex = "0123456789abcdef";
  return {{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]}, 6};
}

// What each ASCII byte becomes inside a JSON string.
constexpr auto kAsciiEscapes = [] {
  std::array<EscapeText, 128> table{};
  for (unsigned c = 0; c < 0x20; ++c) table[c] = UnicodeEscape(c);
  table['\b'] = ShortEscape('b');
  table['\f'] = ShortEscape('f');
  table['\n'] = ShortEscape('n');
  table['\r'] = ShortEscape('r');
  table['\t'] = ShortEscape('t');
  table['"'] = ShortEscape('"');
  table['\\'] = ShortEscape('\\');
  // These three keep the text safe to embed in HTML and script.
  table['<'] = UnicodeEscape('<');
  table['>'] = UnicodeEscape('>');
  table['&'] = UnicodeEscape('&');
  return table;
}();

bool WrittenAsIs(unsigned char c) { return c < 0x80 && kAsciiEscapes[c].size == 0; }

// Whether any of eight bytes needs a look: control characters, `"`, `\`, `<`,
// `>`, `&` and every non-ASCII byte. `"`/`&` (0x22/0x26) and `<`/`>` (0x3C/0x3E)
// differ in one bit each, so one comparison covers each pair.
bool AnyToEscape(std::uint64_t w) {
  return (AnyBelow(w, 0x20) | AnyNonAscii(w) | AnyEqual(w | (kOnes * 0x04), 0x26) |
          AnyEqual(w | (kOnes * 0x02), 0x3E) | AnyEqual(w, '\\')) != 0;
}

// The one escaping routine; `sink` either counts or appends, so the size that
// NewMessage reserves always matches what is written.
template <class Sink>
void Escape(std::string_view s, Sink& sink) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;  // start of the bytes to be copied as they are
  while (true) {
    while (end - p >= 8 && !AnyToEscape(Load8(p))) p += 8;
    while (p < end && WrittenAsIs(static_cast<unsigned char>(*p))) ++p;
    if (p == end) break;

    const auto c = static_cast<unsigned char>(*p);
    std::string_view replacement;
    std::size_t consumed = 1;
    if (c < 0x80) {
      replacement = {kAsciiEscapes[c].text.data(), kAsciiEscapes[c].size};
    } else {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      const std::size_t size = Utf8SequenceSize(u, static_cast<std::size_t>(end - p));
      if (size == 0) {
        replacement = "\\ufffd";
      } else if (size == 3 && u[0] == 0xE2 && u[1] == 0x80 && (u[2] == 0xA8 || u[2] == 0xA9)) {
        // U+2028 and U+2029 end a line in JavaScript.
        replacement = u[2] == 0xA8 ? "\\u2028" : "\\u2029";
        consumed = 3;
      } else {
        p += size;  // valid multi-byte text stays in the run
        continue;
      }
    }
    sink.Append(run, static_cast<std::size_t>(p - run));
    sink.Append(replacement.data(), replacement.size());
    p += consumed;
    run = p;
  }
  sink.Append(run, static_cast<std::size_t>(p - run));
}

struct Counter {
  std::size_t size = 0;
  void Append(const char*, std::size_t n) { size += n; }
};

struct Appender {
  std::string& out;
  void Append(const char* p, std::size_t n) { out.append(p, n); }
};

// ---------------------------------------------------------------------------
// Reading

// Nesting beyond this is refused, as other JSON readers do, so hostile input
// cannot make the validator's stack grow without bound.
constexpr std::size_t kMaxDepth = 10000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p; the caller has checked them.
std::uint32_t Hex4(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 4 | static_cast<std::uint32_t>(HexValue(p[i]));
  return v;
}

// How a byte is shown in an error text.
std::string Quoted(char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', c, '\''};
  constexpr std::string_view hex = "0123456789abcdef";
  const auto u = static_cast<unsigned char>(c);
  return std::string{'\'', '\\', 'x', hex[u >> 4], hex[u & 15], '\''};
}

// Stops at the bytes a string scan must look at: `"`, `\` and control characters.
bool AnyStringStop(std::uint64_t w) {
  return (AnyEqual(w, '"') | AnyEqual(w, '\\') | AnyBelow(w, 0x20)) != 0;
}

// Decodes the inside of a string that Parser::ScanString has already checked:
// escapes resolved, each byte that starts no valid UTF-8 sequence replaced by
// U+FFFD, and a \u escape of a lone surrogate becomes U+FFFD too.
void AppendUnescaped(std::string& out, std::string_view content) {
  const char* p = content.data();
  const char* const end = p + content.size();
  const char* run = p;
  while (true) {
    while (end - p >= 8) {
      const std::uint64_t w = Load8(p);
      if ((AnyEqual(w, '\\') | AnyNonAscii(w)) != 0) break;
      p += 8;
    }
    while (p < end && *p != '\\' && static_cast<unsigned char>(*p) < 0x80) ++p;
    if (p == end) break;

    if (*p != '\\') {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      const std::size_t size = Utf8SequenceSize(u, static_cast<std::size_t>(end - p));
      if (size != 0) {
        p += size;
        continue;
      }
      out.append(run, p);
      out.append(kReplacement);
      run = ++p;
      continue;
    }

    out.append(run, p);
    const char e = p[1];
    p += 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t rune = Hex4(p);
        p += 4;
        if (rune >= 0xD800 && rune < 0xE000) {
          // Only a high surrogate directly followed by an escaped low one makes a
          // pair; otherwise this one is replaced and the next escape stands alone.
          std::uint32_t low = 0;
          const bool paired = rune < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u' &&
                              (low = Hex4(p + 2)) >= 0xDC00 && low < 0xE000;
          if (paired) {
            rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
          } else {
            rune = 0xFFFD;
          }
        }
        AppendUtf8(out, rune);
        break;
      }
      default:
        out.push_back(e);
        break;  // `"`, `\` and `/` stand for themselves
    }
    run = p;
  }
  out.append(run, p);
}

// Member names match field names the way case-insensitive JSON readers match
// them, by simple case folding. The field names are ASCII, and the only non-ASCII
// characters that fold onto ASCII letters are the Kelvin sign and the long s.
char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool NameMatches(std::string_view key, std::string_view field) {
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A, folds to k
  constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F, folds to s
  std::size_t i = 0;
  for (const char f : field) {
    if (i == key.size()) return false;
    const std::string_view rest = key.substr(i);
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      if (FoldAscii(key[i]) != FoldAscii(f)) return false;
      ++i;
    } else if (FoldAscii(f) == 'k' && rest.starts_with(kKelvin)) {
      i += kKelvin.size();
    } else if (FoldAscii(f) == 's' && rest.starts_with(kLongS)) {
      i += kLongS.size();
    } else {
      return false;
    }
  }
  return i == key.size();
}

std::string_view KindName(char first) {
  switch (first) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    default:
      return "number";
  }
}

bool StartsValue(char c) {
  return c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' ||
         IsDigit(c);
}

// A cursor over the text with the first syntax error and the first type error.
// Every Scan/Skip/Read function returns false once a syntax error is set; type
// errors are only noted, so the rest of the value is still checked for syntax.
class Parser {
 public:
  Parser(std::string_view text, std::string_view eof_text) : text_(text), eof_text_(eof_text) {}

  bool DecodeRecord(std::string_view record, std::span<const Field> fields);
  bool SkipSpaceBeforeMore() {
    SkipSpace();
    return pos_ < text_.size() || FailEof();
  }
  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ == text_.size(); }
  char Peek() const { return text_[pos_]; }

  std::optional<Error> TakeError() {
    if (syntax_error_) return Error(std::move(*syntax_error_));
    if (type_error_) return Error(std::move(*type_error_));
    return std::nullopt;
  }
  bool FailChar(char c, std::string_view context) {
    return Fail("invalid character " + Quoted(c) + " " + std::string(context));
  }

 private:
  bool Fail(std::string text) {
    if (!syntax_error_) syntax_error_ = std::move(text);
    return false;
  }
  bool FailEof() { return Fail(std::string(eof_text_)); }
  // `member` is empty for the record itself.
  void NoteTypeError(std::string_view kind, std::string_view record, std::string_view member,
                     std::string_view type) {
    if (type_error_) return;
    std::string text = "json: cannot unmarshal " + std::string(kind) + " into ";
    if (member.empty()) {
      text += "value";
    } else {
      text.append("field ").append(record).append(".").append(member);
    }
    type_error_ = text.append(" of type ").append(type);
  }

  bool SkipValue(std::size_t depth);
  bool ScanString(std::string_view& content, bool& plain);
  bool ReadString(std::string& out);
  bool ScanNumber();
  bool ScanLiteral(std::string_view literal);
  bool ScanKeyAndColon(std::string* key);
  bool DecodeMember(std::string_view record, const Field& field);
  bool DecodeHeaders(std::string_view record, std::map<std::string, std::string>& headers);
  bool DecodeInt(std::string_view record, std::string_view member, int& value);

  std::string_view text_;
  std::string_view eof_text_;
  std::size_t pos_ = 0;
  std::optional<std::string> syntax_error_;
  std::optional<std::string> type_error_;
};

// At the opening quote. Checks the string and moves past it; `content` is the text
// between the quotes and `plain` tells whether it is its own decoded form (no
// escapes, nothing but ASCII).
bool Parser::ScanString(std::string_view& content, bool& plain) {
  const char* const begin = text_.data() + pos_ + 1;
  const char* const end = text_.data() + text_.size();
  const char* p = begin;
  std::uint64_t high = 0;
  bool escaped = false;
  while (true) {
    while (end - p >= 8) {
      const std::uint64_t w = Load8(p);
      if (AnyStringStop(w)) break;
      high |= w;
      p += 8;
    }
    while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) {
      high |= static_cast<unsigned char>(*p);
      ++p;
    }
    pos_ = static_cast<std::size_t>(p - text_.data());
    if (p == end) return FailEof();
    if (*p == '"') break;
    if (*p != '\\') return FailChar(*p, "in string literal");

    escaped = true;
    if (end - p < 2) return FailEof();
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p += 2;
        continue;
      case 'u':
        for (int i = 2; i < 6; ++i) {
          if (p + i == end) return FailEof();
          if (HexValue(p[i]) < 0) return FailChar(p[i], "in \\u hexadecimal character escape");
        }
        p += 6;
        continue;
      default:
        return FailChar(p[1], "in string escape code");
    }
  }
  content = std::string_view(begin, static_cast<std::size_t>(p - begin));
  plain = !escaped && AnyNonAscii(high) == 0;
  ++pos_;  // the closing quote
  return true;
}

bool Parser::ReadString(std::string& out) {
  std::string_view content;
  bool plain = false;
  if (!ScanString(content, plain)) return false;
  if (plain) {
    out.assign(content);
  } else {
    out.clear();
    out.reserve(content.size());
    AppendUnescaped(out, content);
  }
  return true;
}

bool Parser::ScanNumber() {
  auto digits = [&] {
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
  };
  // After a sign, a point or an exponent mark a digit must follow.
  auto digit_follows = [&](std::string_view context) {
    if (AtEnd()) return FailEof();
    if (!IsDigit(Peek())) return FailChar(Peek(), context);
    return true;
  };
  if (Peek() == '-') {
    ++pos_;
    if (!digit_follows("in numeric literal")) return false;
  }
  if (Peek() == '0') {
    ++pos_;
  } else {
    digits();
  }
  if (!AtEnd() && Peek() == '.') {
    ++pos_;
    if (!digit_follows("after decimal point in numeric literal")) return false;
    digits();
  }
  if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
    ++pos_;
    if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
    if (!digit_follows("in exponent of numeric literal")) return false;
    digits();
  }
  return true;
}

bool Parser::ScanLiteral(std::string_view literal) {
  for (std::size_t i = 0; i < literal.size(); ++i, ++pos_) {
    if (AtEnd()) return FailEof();
    if (Peek() != literal[i]) {
      return FailChar(
          Peek(), "in literal " + std::string(literal) + " (expecting " + Quoted(literal[i]) + ")");
    }
  }
  return true;
}

// At the start of an object member (white space skipped): the key string and the
// colon, then the white space before the value.
bool Parser::ScanKeyAndColon(std::string* key) {
  if (Peek() != '"') return FailChar(Peek(), "looking for beginning of object key string");
  if (key != nullptr) {
    if (!ReadString(*key)) return false;
  } else {
    std::string_view content;
    bool plain = false;
    if (!ScanString(content, plain)) return false;
  }
  if (!SkipSpaceBeforeMore()) return false;
  if (Peek() != ':') return FailChar(Peek(), "after object key");
  ++pos_;
  return SkipSpaceBeforeMore();
}

// Checks one value of any kind and moves past it; `depth` counts the containers
// already open around it. Iterative, so deep nesting costs heap, not stack.
bool Parser::SkipValue(std::size_t depth) {
  std::string open;  // the closing bracket of each container entered here
  while (true) {
    if (!SkipSpaceBeforeMore()) return false;
    const char c = Peek();
    bool done = true;  // whether a complete value now lies behind the cursor
    switch (c) {
      case '{':
      case '[': {
        if (depth + open.size() + 1 > kMaxDepth) return Fail("exceeded max depth");
        const char close = c == '{' ? '}' : ']';
        ++pos_;
        if (!SkipSpaceBeforeMore()) return false;
        if (Peek() == close) {
          ++pos_;
        } else {
          open.push_back(close);
          if (close == '}' && !ScanKeyAndColon(nullptr)) return false;
          done = false;
        }
        break;
      }
      case '"': {
        std::string_view content;
        bool plain = false;
        if (!ScanString(content, plain)) return false;
        break;
      }
      case 't':
        if (!ScanLiteral("true")) return false;
        break;
      case 'f':
        if (!ScanLiteral("false")) return false;
        break;
      case 'n':
        if (!ScanLiteral("null")) return false;
        break;
      default:
        if (c != '-' && !IsDigit(c)) return FailChar(c, "looking for beginning of value");
        if (!ScanNumber()) return false;
        break;
    }
    if (!done) continue;

    // Close what ends here, up to the next element or member.
    while (!open.empty()) {
      if (!SkipSpaceBeforeMore()) return false;
      const char next = Peek();
      if (next == open.back()) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (next != ',') {
        return FailChar(next,
                        open.back() == '}' ? "after object key:value pair" : "after array element");
      }
      ++pos_;
      if (open.back() == '}' && !(SkipSpaceBeforeMore() && ScanKeyAndColon(nullptr))) {
        return false;
      }
      break;
    }
    if (open.empty()) return true;
  }
}

bool Parser::DecodeHeaders(std::string_view record, std::map<std::string, std::string>& headers) {
  ++pos_;  // the opening brace
  if (!SkipSpaceBeforeMore()) return false;
  if (Peek() == '}') {
    ++pos_;
    return true;
  }
  std::string name;
  std::string value;
  while (true) {
    if (!ScanKeyAndColon(&name)) return false;
    const char c = Peek();
    if (c == '"') {
      if (!ReadString(value)) return false;
      headers.insert_or_assign(std::move(name), std::move(value));
    } else {
      if (c == 'n') {
        headers.insert_or_assign(std::move(name), std::string());
      } else if (StartsValue(c)) {
        NoteTypeError(KindName(c), record, "headers", "string");
      }
      if (!SkipValue(2)) return false;
    }
    if (!SkipSpaceBeforeMore()) return false;
    if (Peek() == '}') {
      ++pos_;
      return true;
    }
    if (Peek() != ',') return FailChar(Peek(), "after object key:value pair");
    ++pos_;
    if (!SkipSpaceBeforeMore()) return false;
  }
}

bool Parser::DecodeInt(std::string_view record, std::string_view member, int& value) {
  const std::size_t start = pos_;
  if (!ScanNumber()) return false;
  const std::string_view number = text_.substr(start, pos_ - start);
  int parsed = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), parsed);
  if (ec != std::errc() || end != number.data() + number.size()) {
    NoteTypeError("number " + std::string(number), record, member, "int");
  } else {
    value = parsed;
  }
  return true;
}

bool Parser::DecodeMember(std::string_view record, const Field& field) {
  const char c = Peek();
  if (const auto* raw = std::get_if<RawTarget>(&field.target)) {
    const std::size_t start = pos_;
    if (!SkipValue(1)) return false;
    raw->text->assign(text_.substr(start, pos_ - start));
    return true;
  }
  const auto* text = std::get_if<StringTarget>(&field.target);
  const auto* headers = std::get_if<HeadersTarget>(&field.target);
  const auto* number = std::get_if<IntTarget>(&field.target);
  if (c == 'n') {
    // null drops a header map; a string or a number keeps what it has.
    if (headers != nullptr) headers->headers->clear();
    return SkipValue(1);
  }
  if (text != nullptr && c == '"') return ReadString(*text->value);
  if (headers != nullptr && c == '{') return DecodeHeaders(record, *headers->headers);
  if (number != nullptr && (c == '-' || IsDigit(c))) {
    return DecodeInt(record, field.name, *number->value);
  }
  if (StartsValue(c)) {
    const std::string_view type = text != nullptr ? "string" : number != nullptr ? "int" : "object";
    NoteTypeError(KindName(c), record, field.name, type);
  }
  return SkipValue(1);
}

// At the first character of the value (white space skipped).
bool Parser::DecodeRecord(std::string_view record, std::span<const Field> fields) {
  const char c = Peek();
  if (c != '{') {
    if (c != 'n' && StartsValue(c)) NoteTypeError(KindName(c), record, {}, record);
    return SkipValue(0);
  }
  ++pos_;
  if (!SkipSpaceBeforeMore()) return false;
  if (Peek() == '}') {
    ++pos_;
    return true;
  }
  std::string key;
  while (true) {
    if (!ScanKeyAndColon(&key)) return false;
    const Field* match = nullptr;
    for (const Field& field : fields) {
      if (NameMatches(key, field.name)) {
        match = &field;
        break;
      }
    }
    if (!(match == nullptr ? SkipValue(1) : DecodeMember(record, *match))) return false;
    if (!SkipSpaceBeforeMore()) return false;
    if (Peek() == '}') {
      ++pos_;
      return true;
    }
    if (Peek() != ',') return FailChar(Peek(), "after object key:value pair");
    ++pos_;
    if (!SkipSpaceBeforeMore()) return false;
  }
}

}  // namespace

std::size_t EscapedSize(std::string_view s) {
  Counter counter;
  Escape(s, counter);
  return counter.size;
}

void AppendEscaped(std::string& out, std::string_view s) {
  Appender appender{out};
  Escape(s, appender);
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendEscaped(out, s);
  out.push_back('"');
}

Result<void> DecodeObject(std::string_view json, std::string_view record,
                          std::span<const Field> fields, Extent extent) {
  Parser parser(json,
                extent == Extent::kFirstValue ? "unexpected EOF" : "unexpected end of JSON input");
  if (parser.SkipSpaceBeforeMore() && parser.DecodeRecord(record, fields) &&
      extent == Extent::kWholeText) {
    parser.SkipSpace();
    if (!parser.AtEnd()) parser.FailChar(parser.Peek(), "after top-level value");
  }
  if (auto error = parser.TakeError()) return std::move(*error);
  return Ok{};
}

}  // namespace vesperil::protocol::detail
