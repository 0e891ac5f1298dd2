/*
 * Tests Base64Encode and Base64Decode against fixed vectors and an independent bit-by-bit encoder,
 * the in-place encoder's buffer reuse and spare capacity, the decoder's tolerance of line breaks
 * and of stray bits under the padding, and the exact error text with byte offset for malformed
 * input.
 */
#include "internal/platform/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace vesperil::platform {
namespace {

// A bit-at-a-time encoder, written independently of the table-driven one.
std::string ReferenceEncode(std::string_view bytes) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : bytes) {
    // Each byte is shifted in, and six bits are emitted whenever at least six are pending; bits
    // above the pending count are masked off. For "f" (0x66), the first output is 0x66>>2 = 25,
    // which is 'Z'.
    bits = bits << 8 | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(alphabet[(bits >> count) & 63]);
    }
  }
  // Leftover bits are padded with zero bits: for "f", (0x66<<4)&63 = 32, which is 'g'. Then '='
  // fills out a group of four, giving "Zg==".
  if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 63]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

// Seeded, so a failure at a given size gives the same bytes on every run.
std::string RandomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded.ok()) << encoded << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64, MatchesTheReferenceAndRoundTripsEveryLength) {
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  EXPECT_EQ(Base64Encode(all_bytes), ReferenceEncode(all_bytes));

  // Sizes 0 through 70 hit every remainder mod 3 many times and include the empty input.
  for (std::size_t size = 0; size <= 70; ++size) {
    const std::string bytes = RandomBytes(size, static_cast<std::uint32_t>(size));
    const std::string encoded = Base64Encode(bytes);
    ASSERT_EQ(encoded, ReferenceEncode(bytes)) << "size " << size;
    auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded.ok()) << "size " << size << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, bytes) << "size " << size;
  }
}

TEST(Base64, EncodesInPlaceWhenTheBufferHasRoom) {
  for (std::size_t size = 0; size <= 70; ++size) {
    const std::string bytes = RandomBytes(size, static_cast<std::uint32_t>(size) + 7);
    std::string roomy;
    // Reserves what the in-place encoder asks for, so the encoding can stay in the same
    // allocation.
    roomy.reserve(Base64InPlaceCapacity(size));
    roomy = bytes;
    const char* buffer = roomy.data();
    Base64EncodeInPlace(roomy);
    EXPECT_EQ(roomy, ReferenceEncode(bytes)) << "size " << size;
    // Short strings live in the string object's own inline buffer, so the address check applies
    // only to heap storage.
    if (size > 15) {  // past the string's inline buffer
      EXPECT_EQ(roomy.data(), buffer) << "size " << size;
    }

    // A tight buffer forces the encoder to grow the string, which must still end with at least
    // 4096 spare bytes.
    std::string tight = bytes;
    tight.shrink_to_fit();
    Base64EncodeInPlace(tight);
    EXPECT_EQ(tight, ReferenceEncode(bytes)) << "size " << size;
    EXPECT_GE(tight.capacity(), tight.size() + 4096);
  }
}

TEST(Base64, EncodingLeavesRoomForTheJsonAroundIt) {
  // NewMessage relies on this to frame a large body in place.
  const std::string encoded = Base64Encode(RandomBytes(3000, 1));
  EXPECT_GE(encoded.capacity(), encoded.size() + 4096);
}

TEST(Base64, SkipsLineBreaksAnywhere) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zm9v\r\nYmFy", "foobar"}, {"Z\nm\r9\nv", "foo"}, {"Zg=\n=", "f"},
      {"Zg==\r\n", "f"},          {"\r\nZm8=", "fo"},    {"\n", ""},
      {"Zm9v\n\n", "foo"},
  };
  for (const auto& [encoded, plain] : cases) {
    auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded.ok()) << encoded << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, plain) << encoded;
  }

  // MIME-style lines of 76 characters over a body long enough for the bulk path.
  const std::string bytes = RandomBytes(100000, 7);
  const std::string encoded = Base64Encode(bytes);
  std::string wrapped;
  // Every 76 characters are followed by CRLF, and the last line may be shorter.
  for (std::size_t i = 0; i < encoded.size(); i += 76)
    wrapped.append(encoded, i, 76).append("\r\n");
  auto decoded = Base64Decode(wrapped);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(*decoded, bytes);
}

TEST(Base64, AcceptsNonZeroBitsUnderThePadding) {
  // Not strict: the bits past the last whole byte are dropped whatever they are.
  const std::pair<std::string_view, std::string_view> cases[] = {{"Zh==", "f"}, {"Zm9=", "fo"}};
  for (const auto& [encoded, plain] : cases) {
    auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded.ok()) << encoded << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64, ReportsTheOffsetsPeersReport) {
  const std::string long_prefix(100, 'A');
  const struct {
    std::string text;
    int offset;
  } cases[] = {
      // A character outside the alphabet: its own offset.
      {"A!CD", 1},
      {"Zm9v!", 4},
      {"Zm 9v", 2},
      {"Zm9\xff", 3},
      {"Zm9v-_==", 4},
      {long_prefix + "AA!A", 102},
      // A short last group: where the group started, counting only the characters
      // that are not line breaks.
      {"A", 0},
      {"AB", 0},
      {"ABC", 0},
      {"Zm9vY", 4},
      {"Zm9vYmF", 4},
      {"AB\nC", 1},
      {"A\nB\nC", 2},
      // Padding too early.
      {"=", 0},
      {"====", 0},
      {"A===", 1},
      {"ABCD=", 4},
      {"Zm9vA===", 5},
      // "==" cut short or broken.
      {"AB=", 3},
      {"AB=\n", 4},
      {"AB=C", 2},
      {"AB=\nC", 3},
      // Data after the padding.
      {"AB==C", 4},
      {"AB==\nC", 5},
      {"AB==AB==", 4},
      {"ABC=D", 4},
      {"ABC==", 4},
      {"ABC=\r\n\r\nx", 8},
  };
  // Every case must fail with exactly this message, where the offset counts bytes of the input.
  for (const auto& c : cases) {
    auto decoded = Base64Decode(c.text);
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error().message(),
              "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.text;
  }
}

}  // namespace
}  // namespace vesperil::platform
