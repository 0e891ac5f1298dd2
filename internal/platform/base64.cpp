#include "internal/platform/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

namespace vesperil::platform {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Spare capacity left in an encoded result, enough for the JSON frame of an
// answer (status, headers, member names) to be put around it in place.
constexpr std::size_t kHeadroom = 4096;

// Every 12-bit value as its two alphabet characters: a 3-byte group becomes two
// lookups and two 2-byte stores.
constexpr auto kPairs = [] {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (std::size_t v = 0; v < pairs.size(); ++v) {
    pairs[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  }
  return pairs;
}();

// Decoding tables: each character's six bits already shifted into their place in
// a 24-bit group, so a group is four lookups OR-ed together. Characters outside the
// alphabet carry kBad, which survives the OR and sends the group to the slow path.
constexpr std::uint32_t kBad = 0x01000000;

constexpr std::array<std::uint32_t, 256> MakeDecodeTable(int shift) {
  std::array<std::uint32_t, 256> table{};
  table.fill(kBad);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint32_t>(i) << shift;
  }
  return table;
}

constexpr auto kDecode0 = MakeDecodeTable(18);
constexpr auto kDecode1 = MakeDecodeTable(12);
constexpr auto kDecode2 = MakeDecodeTable(6);
constexpr auto kDecode3 = MakeDecodeTable(0);

std::uint64_t LoadBigEndian64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

void StoreBigEndian64(char* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

Error IllegalByte(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

std::size_t SkipLineBreaks(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

struct Quantum {
  std::size_t next = 0;     // where the following group starts
  std::size_t written = 0;  // bytes stored at the destination
  std::optional<std::size_t> bad;
};

// One group of four characters the slow way: line breaks inside it, padding, a
// short last group or a bad character. The offsets it reports are part of the
// error text peers see, so they follow Go's decoder step for step, including its
// quirks (a short last group is reported `j` bytes before the end, counting only
// the characters that were not line breaks).
Quantum DecodeQuantum(std::string_view text, std::size_t si, char* dst) {
  std::uint32_t group = 0;
  int length = 4;
  for (int j = 0; j < 4; ++j) {
    if (si == text.size()) {
      if (j == 0) return {si, 0, std::nullopt};
      return {si, 0, si - static_cast<std::size_t>(j)};
    }
    const unsigned char c = static_cast<unsigned char>(text[si++]);
    const std::uint32_t digit = kDecode3[c];
    if ((digit & kBad) == 0) {
      group |= digit << (6 * (3 - j));
      continue;
    }
    if (c == '\n' || c == '\r') {
      --j;
      continue;
    }
    if (c != '=' || j < 2) return {si, 0, si - 1};
    if (j == 2) {
      // The first "=" of "==" is taken; the second must follow, line breaks aside.
      si = SkipLineBreaks(text, si);
      if (si == text.size()) return {si, 0, si};
      if (text[si] != '=') return {si, 0, si - 1};
      ++si;
    }
    si = SkipLineBreaks(text, si);
    if (si < text.size()) return {si, 0, si};  // data after the padding
    length = j;
    break;
  }
  dst[0] = static_cast<char>(group >> 16);
  if (length > 2) dst[1] = static_cast<char>(group >> 8);
  if (length > 3) dst[2] = static_cast<char>(group);
  return {si, static_cast<std::size_t>(length - 1), std::nullopt};
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  const std::size_t size = (bytes.size() + 2) / 3 * 4;
  std::string out;
  out.reserve(size + kHeadroom);
  out.resize(size);

  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 3 * 3;
  char* o = out.data();
  std::size_t i = 0;
  // Six bytes per step from one 8-byte load (the last two bytes are not used).
  for (; i + 8 <= whole; i += 6, o += 8) {
    const std::uint64_t v = LoadBigEndian64(in + i);
    std::memcpy(o, kPairs[v >> 52].data(), 2);
    std::memcpy(o + 2, kPairs[(v >> 40) & 0xfff].data(), 2);
    std::memcpy(o + 4, kPairs[(v >> 28) & 0xfff].data(), 2);
    std::memcpy(o + 6, kPairs[(v >> 16) & 0xfff].data(), 2);
  }
  for (; i < whole; i += 3, o += 4) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    std::memcpy(o, kPairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kPairs[v & 0xfff].data(), 2);
  }

  const std::size_t rest = bytes.size() - whole;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{in[whole]} << 16;
    if (rest == 2) v |= std::uint32_t{in[whole + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

std::size_t Base64InPlaceCapacity(std::size_t size) { return (size + 2) / 3 * 4 + kHeadroom; }

void Base64EncodeInPlace(std::string& data) {
  const std::size_t count = data.size();
  if (data.capacity() < Base64InPlaceCapacity(count)) {
    data = Base64Encode(data);
    return;
  }
  // Back to front: a group's four characters land at or after its three bytes,
  // and after every byte of the groups before it, so nothing is overwritten
  // before it has been read.
  const std::size_t whole = count / 3 * 3;
  const std::size_t rest = count - whole;
  std::uint32_t last = 0;
  if (rest > 0) {
    last = std::uint32_t{static_cast<unsigned char>(data[whole])} << 16;
    if (rest == 2) last |= std::uint32_t{static_cast<unsigned char>(data[whole + 1])} << 8;
  }
  data.resize((count + 2) / 3 * 4);
  auto* p = reinterpret_cast<unsigned char*>(data.data());
  if (rest > 0) {
    char* o = data.data() + whole / 3 * 4;
    o[0] = kAlphabet[last >> 18];
    o[1] = kAlphabet[(last >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(last >> 6) & 63] : '=';
    o[3] = '=';
  }
  for (std::size_t group = whole / 3; group-- > 0;) {
    const unsigned char* in = p + group * 3;
    const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    char* o = data.data() + group * 4;
    std::memcpy(o, kPairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kPairs[v & 0xfff].data(), 2);
  }
}

Result<std::string> Base64Decode(std::string_view text) {
  // Every group of four characters yields at most three bytes, so this bounds the
  // output whatever line breaks and padding the text holds.
  std::string out(text.size() / 4 * 3, '\0');
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  char* dst = out.data();
  std::size_t si = 0;
  std::size_t written = 0;
  while (si < text.size()) {
    // Two groups per step, stored as one 8-byte write (its last two bytes are
    // scratch, overwritten next or cut off by the final resize).
    while (text.size() - si >= 8 && out.size() - written >= 8) {
      const std::uint64_t first =
          kDecode0[src[si]] | kDecode1[src[si + 1]] | kDecode2[src[si + 2]] | kDecode3[src[si + 3]];
      const std::uint64_t second = kDecode0[src[si + 4]] | kDecode1[src[si + 5]] |
                                   kDecode2[src[si + 6]] | kDecode3[src[si + 7]];
      if ((first | second) & kBad) break;
      StoreBigEndian64(dst + written, first << 40 | second << 16);
      written += 6;
      si += 8;
    }
    while (text.size() - si >= 4) {
      const std::uint32_t group =
          kDecode0[src[si]] | kDecode1[src[si + 1]] | kDecode2[src[si + 2]] | kDecode3[src[si + 3]];
      if (group & kBad) break;
      dst[written] = static_cast<char>(group >> 16);
      dst[written + 1] = static_cast<char>(group >> 8);
      dst[written + 2] = static_cast<char>(group);
      written += 3;
      si += 4;
    }
    if (si == text.size()) break;
    const Quantum q = DecodeQuantum(text, si, dst + written);
    if (q.bad) return IllegalByte(*q.bad);
    si = q.next;
    written += q.written;
  }
  out.resize(written);
  return out;
}

}  // namespace vesperil::platform
