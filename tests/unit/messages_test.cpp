#include "internal/protocol/messages.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base64.hpp"

namespace vesperil::protocol {
namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------------------
// Writing

std::string EncodeType(std::string type) { return EncodeMessage(Message{std::move(type), "", ""}); }

TEST(MessageWriting, PingAndPongAreTheTypeMemberAlone) {
  for (const char* type : {"ping", "pong"}) {
    auto msg = NewMessage(type, "");
    ASSERT_TRUE(msg.ok());
    const std::string wire = EncodeMessage(*msg);
    EXPECT_EQ(wire, "{\"type\":\""s + type + "\"}\n");
    EXPECT_EQ(wire.size(), 16u);
  }
}

TEST(MessageWriting, LeavesOutEmptyRequestIdAndPayload) {
  const struct {
    Message msg;
    std::string_view wire;
  } cases[] = {
      {{"", "", ""}, "{\"type\":\"\"}\n"},
      {{"http_response", "r-1", ""}, "{\"type\":\"http_response\",\"request_id\":\"r-1\"}\n"},
      {{"x", "", "null"}, "{\"type\":\"x\",\"payload\":null}\n"},
      {{"x", "7", "{\"a\" : 1}"},
       "{\"type\":\"x\",\"request_id\":\"7\",\"payload\":{\"a\" : 1}}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeMessage(c.msg), c.wire);
}

TEST(MessageWriting, PartsViewThePayloadWithoutCopyingIt) {
  const Message msg{"http_response", "id", "{\"status_code\":200}"};
  const EncodedMessage parts = EncodeParts(msg);
  EXPECT_EQ(parts.head, "{\"type\":\"http_response\",\"request_id\":\"id\",\"payload\":");
  EXPECT_EQ(parts.payload.data(), msg.Payload.data());
  EXPECT_EQ(parts.payload.size(), msg.Payload.size());
  EXPECT_EQ(parts.tail, "}\n");
}

// Each case is checked alone and between plain runs long enough for the
// word-at-a-time path, where the escaping must come out the same.
TEST(MessageWriting, EscapesStringsByTheTable) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"\0"s, "\\u0000"},
      {"\x01\x1b\x1f", "\\u0001\\u001b\\u001f"},
      {"<a href=x>&</a>", "\\u003ca href=x\\u003e\\u0026\\u003c/a\\u003e"},
      {"\x7f/'", "\x7f/'"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},  // é € 😀
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},          // U+FFFD itself is valid text
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\\u2028|\\u2029"},
      // One \ufffd per byte that starts no valid sequence.
      {"\xff", "\\ufffd"},
      {"\x80", "\\ufffd"},
      {"\xc3", "\\ufffd"},
      {"\xc3(", "\\ufffd("},
      {"\xe2\x82"
       "a",
       "\\ufffd\\ufffda"},
      {"\xc0\xaf", "\\ufffd\\ufffd"},                        // overlong /
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},             // overlong /
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // surrogate U+D800
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // U+110000
      {"\xf5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},  // cut short
  };
  const std::string before = "abcdefghi";
  const std::string after = "jklmnopqrstuvwxyz";
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeType(c.in), "{\"type\":\"" + c.out + "\"}\n") << c.out;
    EXPECT_EQ(EncodeType(before + c.in + after), "{\"type\":\"" + before + c.out + after + "\"}\n")
        << c.out;
  }
}

TEST(MessageWriting, EscapesEveryByteValueAtEveryPosition) {
  // A single byte inside plain text at each offset of a 17-byte string, so each
  // value is seen by the word-at-a-time check and by the byte loop.
  auto expected_for = [](unsigned char b) -> std::string {
    const char hex[] = "0123456789abcdef";
    switch (b) {
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
      case '\b':
        return "\\b";
      case '\f':
        return "\\f";
      case '\n':
        return "\\n";
      case '\r':
        return "\\r";
      case '\t':
        return "\\t";
      case '<':
        return "\\u003c";
      case '>':
        return "\\u003e";
      case '&':
        return "\\u0026";
    }
    if (b < 0x20) return std::string("\\u00") + hex[b >> 4] + hex[b & 15];
    if (b >= 0x80) return "\\ufffd";  // alone, no byte >= 0x80 is valid UTF-8
    return std::string(1, static_cast<char>(b));
  };
  for (int b = 0; b < 256; ++b) {
    for (std::size_t pos = 0; pos < 17; ++pos) {
      std::string in(17, 'a');
      in[pos] = static_cast<char>(b);
      const std::string out = std::string(pos, 'a') + expected_for(static_cast<unsigned char>(b)) +
                              std::string(16 - pos, 'a');
      ASSERT_EQ(EncodeType(in), "{\"type\":\"" + out + "\"}\n") << "byte " << b << " at " << pos;
    }
  }
}

TEST(MessageWriting, WritesResponsesInTheFixedMemberOrder) {
  const struct {
    HTTPResponsePayload payload;
    std::string_view json;
  } cases[] = {
      {{200,
        {{"X-Custom", "a"}, {"Date", "d"}, {"Content-Type", "text/plain"}, {"Content-Length", "5"}},
        "hello",
        ""},
       R"({"status_code":200,"headers":{"Content-Length":"5","Content-Type":"text/plain",)"
       R"("Date":"d","X-Custom":"a"},"body":"hello"})"},
      // Empty headers and body are still written; an empty encoding is not.
      {{502, {}, "", ""}, R"({"status_code":502,"headers":{},"body":""})"},
      {{200, {}, "aGk=", "base64"},
       R"({"status_code":200,"headers":{},"body":"aGk=","body_encoding":"base64"})"},
      // Names sort bytewise: upper case before "_" before lower case before non-ASCII.
      {{204, {{"\xc3\xa9", "1"}, {"a", "2"}, {"_", "3"}, {"B", "4"}}, "", ""},
       "{\"status_code\":204,\"headers\":{\"B\":\"4\",\"_\":\"3\",\"a\":\"2\",\"\xc3\xa9\":\"1\"},"
       "\"body\":\"\"}"},
      // Header values and text bodies go through the same escaping.
      {{200, {{"Link", "<a>&b"}}, "line\n<b>\xff", ""},
       R"({"status_code":200,"headers":{"Link":"\u003ca\u003e\u0026b"},)"
       R"("body":"line\n\u003cb\u003e\ufffd"})"},
      {{-1, {}, "", "x\"y"}, R"({"status_code":-1,"headers":{},"body":"","body_encoding":"x\"y"})"},
  };
  for (auto c : cases) {
    auto msg = NewMessage("http_response", "req-1", std::move(c.payload));
    ASSERT_TRUE(msg.ok());
    EXPECT_EQ(EncodeMessage(*msg), R"({"type":"http_response","request_id":"req-1","payload":)" +
                                       std::string(c.json) + "}\n");
  }
}

TEST(MessageWriting, FramesABase64BodyInItsOwnBuffer) {
  std::mt19937 rng(3);
  std::string raw(1 << 20, '\0');
  for (char& c : raw) c = static_cast<char>(rng());
  HTTPResponsePayload payload{
      200, {{"Content-Type", "image/png"}}, platform::Base64Encode(raw), "base64"};
  const std::string expected_body = payload.Body;
  const char* buffer = payload.Body.data();

  auto msg = NewMessage("http_response", "r", std::move(payload));
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(msg->Payload.data(), buffer) << "the base64 text was copied";
  EXPECT_EQ(msg->Payload, R"({"status_code":200,"headers":{"Content-Type":"image/png"},"body":")" +
                              expected_body + R"(","body_encoding":"base64"})");
}

// ---------------------------------------------------------------------------
// Reading envelopes

TEST(MessageReading, ReadsTheEnvelopeAndKeepsThePayloadTextExactly) {
  const struct {
    std::string_view data;
    Message want;
  } cases[] = {
      {R"({"type":"http_request","request_id":"abc","payload":{"method":"GET"}})",
       {"http_request", "abc", R"({"method":"GET"})"}},
      {"{ \"payload\" : { \"a\" : [ 1 , 2 ] ,\n\t\"b\":\"\\u00e9\" }  , \"type\" : \"t\" }",
       {"t", "", "{ \"a\" : [ 1 , 2 ] ,\n\t\"b\":\"\\u00e9\" }"}},
      {R"({"type":"t","payload":null})", {"t", "", "null"}},
      {R"({"payload":-1.5e+3})", {"", "", "-1.5e+3"}},
      {R"({"payload":"x\"y"})", {"", "", R"("x\"y")"}},
      {R"({"payload":[true,false,{}]})", {"", "", "[true,false,{}]"}},
      {R"({"type":null,"request_id":null})", {"", "", ""}},
      {"null", {"", "", ""}},
      {" \r\n\t{}", {"", "", ""}},
      // Unknown members are skipped, whatever they hold.
      {R"({"extra":{"a":[1,2,{"b":null}],"c":"\ud83d"},"type":"ping","n":-0.0})", {"ping", "", ""}},
      // A repeated member: the later one wins, except that null keeps a string.
      {R"({"type":"a","type":"b","payload":1,"payload":[2]})", {"b", "", "[2]"}},
      {R"({"type":"a","type":null})", {"a", "", ""}},
  };
  for (const auto& c : cases) {
    auto msg = DecodeMessage(c.data);
    ASSERT_TRUE(msg.ok()) << c.data << ": " << msg.error().message();
    EXPECT_EQ(msg->Type, c.want.Type) << c.data;
    EXPECT_EQ(msg->RequestID, c.want.RequestID) << c.data;
    EXPECT_EQ(msg->Payload, c.want.Payload) << c.data;
  }
}

TEST(MessageReading, MatchesMemberNamesByCaseFolding) {
  const struct {
    std::string data;
    bool matches;
  } cases[] = {
      {R"({"Type":"x"})", true},
      {R"({"TYPE":"x"})", true},
      {R"({"tYpE":"x"})", true},
      {R"({"\u0074ype":"x"})", true},  // escapes are decoded before matching
      {R"({"ty\u0050e":"x"})", true},
      {R"({"typ":"x"})", false},
      {R"({"types":"x"})", false},
      {R"({"type ":"x"})", false},
      {"{\"t\xd1\x83pe\":\"x\"}", false},  // Cyrillic u
  };
  for (const auto& c : cases) {
    auto msg = DecodeMessage(c.data);
    ASSERT_TRUE(msg.ok()) << c.data << ": " << msg.error().message();
    EXPECT_EQ(msg->Type, c.matches ? "x" : "") << c.data;
  }

  // U+017F LATIN SMALL LETTER LONG S folds to s; U+0131 DOTLESS I has no simple
  // folding to i.
  const struct {
    std::string data;
    bool matches;
  } ids[] = {
      {R"({"REQUEST_ID":"x"})", true},
      {R"({"reque\u017ft_id":"x"})", true},
      {"{\"reque\xc5\xbft_ID\":\"x\"}", true},
      {R"({"request_\u0131d":"x"})", false},
  };
  for (const auto& c : ids) {
    auto msg = DecodeMessage(c.data);
    ASSERT_TRUE(msg.ok()) << c.data << ": " << msg.error().message();
    EXPECT_EQ(msg->RequestID, c.matches ? "x" : "") << c.data;
  }
}

TEST(MessageReading, IgnoresWhateverFollowsTheFirstValue) {
  for (const std::string_view data :
       {R"({"type":"ping"}{"type":"pong"})", R"({"type":"ping"} garbage)", R"({"type":"ping"}])",
        "{\"type\":\"ping\"}\n\x01\xff"}) {
    auto msg = DecodeMessage(data);
    ASSERT_TRUE(msg.ok()) << data << ": " << msg.error().message();
    EXPECT_EQ(msg->Type, "ping") << data;
  }
  auto null_then_garbage = DecodeMessage("null}}");
  ASSERT_TRUE(null_then_garbage.ok());
  EXPECT_EQ(null_then_garbage->Type, "");
}

TEST(MessageReading, InputThatStopsShortIsUnexpectedEof) {
  for (const std::string_view data : {
           "",
           " ",
           "\n\t \r",
           "{",
           "{\"type\"",
           "{\"type\":",
           "{\"type\":\"pi",
           "{\"type\":\"ping\"",
           "{\"type\":\"ping\",",
           "{\"type\":\"\\",
           "{\"type\":\"\\u00",
           "{\"payload\":[1,",
           "{\"payload\":{\"a\":tr",
           "{\"payload\":-",
           "{\"payload\":1.",
           "{\"payload\":1e",
           "{\"payload\":1e+",
           "nul",
           "[",
           "\"abc",
           // A type error earlier in the value does not hide the missing end.
           "{\"type\":1,",
           "[1,2",
       }) {
    auto msg = DecodeMessage(data);
    ASSERT_FALSE(msg.ok()) << data;
    EXPECT_EQ(msg.error().message(), "unexpected EOF") << data;
  }
}

TEST(MessageReading, RejectsInvalidJson) {
  const struct {
    std::string data;
    std::string_view error;  // checked when given
  } cases[] = {
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{]", "invalid character ']' looking for beginning of object key string"},
      {R"({"type" "a"})", "invalid character '\"' after object key"},
      {R"({"type":"a" "b"})", "invalid character '\"' after object key:value pair"},
      {R"({"payload":[1 2]})", "invalid character '2' after array element"},
      {"{\"type\":\"a\x01"
       "b\"}",
       "invalid character '\\x01' in string literal"},
      {R"({"type":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"type":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"({"payload":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"payload":-a})", "invalid character 'a' in numeric literal"},
      {R"({"payload":1.e5})", "invalid character 'e' after decimal point in numeric literal"},
      {R"({"payload":1e+})", "invalid character '}' in exponent of numeric literal"},
      {R"({"payload":01})", "invalid character '1' after object key:value pair"},
      {R"({"payload":[1,]})", "invalid character ']' looking for beginning of value"},
      {R"({type:1})", ""},
      {R"({"a":1,})", ""},
      {R"({,})", ""},
      {R"({"payload":+1})", ""},
      {R"({"payload":NaN})", ""},
      {"\xef\xbb\xbf{}", ""},  // no byte order mark
  };
  for (const auto& c : cases) {
    auto msg = DecodeMessage(c.data);
    ASSERT_FALSE(msg.ok()) << c.data;
    if (!c.error.empty()) {
      EXPECT_EQ(msg.error().message(), c.error) << c.data;
    }
  }
}

TEST(MessageReading, RejectsNonStringTypeAndRequestIdAndNonObjects) {
  for (const std::string_view data :
       {R"({"type":1})", R"({"type":true})", R"({"type":{}})", R"({"type":[]})",
        R"({"request_id":5})", R"({"REQUEST_ID":false})", "[]", "\"ping\"", "5", "true"}) {
    auto msg = DecodeMessage(data);
    EXPECT_FALSE(msg.ok()) << data;
  }
  auto msg = DecodeMessage(R"({"type":1})");
  ASSERT_FALSE(msg.ok());
  EXPECT_EQ(msg.error().message(),
            "json: cannot unmarshal number into field Message.type of type string");
}

TEST(MessageReading, DecodesStrings) {
  const struct {
    std::string json;  // the inside of the quotes
    std::string want;
  } cases[] = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20AC)", "A\xc3\xa9\xe2\x82\xac"},
      {R"(\u0000)", "\0"s},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      // Lone surrogates become U+FFFD; the escape after one is read on its own.
      {R"(\ud83d)", "\xef\xbf\xbd"},
      {R"(\ude00)", "\xef\xbf\xbd"},
      {R"(\ud83dx)", "\xef\xbf\xbdx"},
      {R"(\ud83d\u0041)",
       "\xef\xbf\xbd"
       "A"},
      {R"(\ud83d\ud83d\ude00)", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"(\ude00\ud83d)", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"(\ude00\ude00)", "\xef\xbf\xbd\xef\xbf\xbd"},
      // Raw bytes: valid UTF-8 kept, each byte that starts no sequence replaced.
      {"\xc3\xa9\xe2\x80\xa8", "\xc3\xa9\xe2\x80\xa8"},
      {"\xff", "\xef\xbf\xbd"},
      {"\xe2\x28\xa1", "\xef\xbf\xbd(\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\x7f", "\x7f"},
  };
  const std::string before = "0123456789";
  for (const auto& c : cases) {
    for (const std::string& pad : {std::string(), before}) {
      const std::string data = "{\"type\":\"" + pad + c.json + pad + "\"}";
      auto msg = DecodeMessage(data);
      ASSERT_TRUE(msg.ok()) << data << ": " << msg.error().message();
      EXPECT_EQ(msg->Type, pad + c.want + pad) << data;
    }
  }
}

TEST(MessageReading, RefusesNestingBeyondTenThousand) {
  // The envelope is one level; its payload may nest 9999 more.
  auto nested = [](std::size_t depth) {
    return "{\"payload\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  auto deep = DecodeMessage(nested(9999));
  ASSERT_TRUE(deep.ok()) << deep.error().message();
  EXPECT_EQ(deep->Payload.size(), 2 * 9999u);
  auto too_deep = DecodeMessage(nested(10000));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().message(), "exceeded max depth");
}

// ---------------------------------------------------------------------------
// Reading payloads

TEST(PayloadReading, ReadsARequest) {
  auto req = DecodeHTTPRequestPayload(
      R"({"Method":"POST","path":"/a?b=c","HEADERS":{"Content-Type":"text/plain","X-Empty":null},)"
      R"("body":"aGk=","body_encoding":"base64","extra":[1]})");
  ASSERT_TRUE(req.ok()) << req.error().message();
  EXPECT_EQ(req->Method, "POST");
  EXPECT_EQ(req->Path, "/a?b=c");
  EXPECT_EQ(req->Headers, (HeaderMap{{"Content-Type", "text/plain"}, {"X-Empty", ""}}));
  EXPECT_EQ(req->Body, "aGk=");
  EXPECT_EQ(req->BodyEncoding, "base64");
}

TEST(PayloadReading, NullAndEmptyObjectGiveEmptyRecords) {
  for (const std::string_view text :
       {"null", "{}", " null\n", R"({"headers":null,"method":null})"}) {
    auto req = DecodeHTTPRequestPayload(text);
    ASSERT_TRUE(req.ok()) << text << ": " << req.error().message();
    EXPECT_EQ(req->Method, "");
    EXPECT_EQ(req->Path, "");
    EXPECT_TRUE(req->Headers.empty());
    EXPECT_EQ(req->Body, "");
    EXPECT_EQ(req->BodyEncoding, "");
  }
}

TEST(PayloadReading, RepeatedHeadersAddUpAndNullDropsThem) {
  // Later members win; a second header object adds to the first, as a map does
  // when decoded into again, and null empties it.
  auto merged =
      DecodeHTTPRequestPayload(R"({"headers":{"A":"1","B":"2"},"headers":{"B":"3","C":"4"}})");
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  EXPECT_EQ(merged->Headers, (HeaderMap{{"A", "1"}, {"B", "3"}, {"C", "4"}}));

  auto dropped = DecodeHTTPRequestPayload(R"({"headers":{"A":"1"},"headers":null})");
  ASSERT_TRUE(dropped.ok()) << dropped.error().message();
  EXPECT_TRUE(dropped->Headers.empty());
}

TEST(PayloadReading, RejectsAbsentNonObjectAndMistypedPayloads) {
  for (const std::string_view text : {
           "",
           "  ",
           "[]",
           "\"x\"",
           "5",
           "true",
           "{",
           R"({"method":"GET"} x)",
           R"({"method":5})",
           R"({"path":true})",
           R"({"body":{}})",
           R"({"body_encoding":[]})",
           R"({"headers":"x"})",
           R"({"headers":[]})",
           R"({"headers":{"A":1}})",
           R"({"headers":{"A":["x"]}})",
           R"({"headers":{"A":{}}})",
       }) {
    auto req = DecodeHTTPRequestPayload(text);
    EXPECT_FALSE(req.ok()) << text;
  }
  auto absent = DecodeHTTPRequestPayload("");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message(), "unexpected end of JSON input");
}

TEST(PayloadReading, ReadsRegistrationAndErrorPayloads) {
  auto reg = DecodeTunnelRegisteredPayload(R"({"TUNNEL_ID":"t1","url":"https://a.example"})");
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  EXPECT_EQ(reg->TunnelID, "t1");
  EXPECT_EQ(reg->URL, "https://a.example");
  EXPECT_FALSE(DecodeTunnelRegisteredPayload(R"({"url":1})").ok());
  EXPECT_FALSE(DecodeTunnelRegisteredPayload("").ok());

  auto err = DecodeErrorPayload(R"({"message":"name taken"})");
  ASSERT_TRUE(err.ok()) << err.error().message();
  EXPECT_EQ(err->Message, "name taken");
  auto null_err = DecodeErrorPayload("null");
  ASSERT_TRUE(null_err.ok());
  EXPECT_EQ(null_err->Message, "");
  EXPECT_FALSE(DecodeErrorPayload(R"({"message":["x"]})").ok());
  EXPECT_FALSE(DecodeErrorPayload(R"("message")").ok());
}

TEST(PayloadReading, StatusCodeMustBeAnIntegerThatFits) {
  const struct {
    std::string_view text;
    bool ok;
    int status;
  } cases[] = {
      {R"({"status_code":200})", true, 200},        {R"({"status_code":-1})", true, -1},
      {R"({"status_code":null})", true, 0},         {R"({"status_code":200.0})", false, 0},
      {R"({"status_code":2e2})", false, 0},         {R"({"status_code":"200"})", false, 0},
      {R"({"status_code":99999999999})", false, 0},
  };
  for (const auto& c : cases) {
    auto resp = DecodeHTTPResponsePayload(c.text);
    ASSERT_EQ(resp.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(resp->StatusCode, c.status) << c.text;
    }
  }
}

TEST(PayloadReading, ResponsesRoundTripThroughTheWire) {
  std::string binary;
  for (int b = 0; b < 256; ++b) binary.push_back(static_cast<char>(b));
  const HTTPResponsePayload cases[] = {
      {200,
       {{"Content-Type", "text/html"}, {"X-A", "<&>\"\\\t"}},
       "<p>\xc3\xa9\xe2\x80\xa8</p>\n",
       ""},
      {404, {}, "", ""},
      {200,
       {{"Content-Type", "application/octet-stream"}},
       platform::Base64Encode(binary),
       "base64"},
      {500, {{"\xf0\x9f\x98\x80", "\x01\x7f"}}, "\0\0"s, ""},
  };
  for (HTTPResponsePayload payload : cases) {
    const HTTPResponsePayload want = payload;
    auto msg = NewMessage("http_response", "id-\xc3\xa9", std::move(payload));
    ASSERT_TRUE(msg.ok());
    auto back = DecodeMessage(EncodeMessage(*msg));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->Type, "http_response");
    EXPECT_EQ(back->RequestID, "id-\xc3\xa9");
    auto resp = DecodeHTTPResponsePayload(back->Payload);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->StatusCode, want.StatusCode);
    EXPECT_EQ(resp->Headers, want.Headers);
    EXPECT_EQ(resp->Body, want.Body);
    EXPECT_EQ(resp->BodyEncoding, want.BodyEncoding);
  }
}

// ---------------------------------------------------------------------------
// Other documents with the same member rules

struct VersionDocument {
  std::string version, url, release_date;
  std::vector<StringMember> Members() {
    return {{"version", &version}, {"url", &url}, {"releaseDate", &release_date}};
  }
};

TEST(StringRecordReading, ReadsTheFirstValueWithTheMemberRules) {
  const struct {
    std::string_view json;
    std::string_view version, url, release_date;
  } cases[] = {
      {R"({"version":"1.0.1","url":"https://x/dl","releaseDate":"2024-05-01"})", "1.0.1",
       "https://x/dl", "2024-05-01"},
      {R"({"Version":"v2","URL":"u","RELEASEDATE":null,"other":5})", "v2", "u", ""},
      {R"({"ver\u017fion":"s"} and then anything)", "s", "", ""},
      {"null", "", "", ""},
      {"{}", "", "", ""},
  };
  for (const auto& c : cases) {
    VersionDocument doc;
    const auto members = doc.Members();
    auto decoded = DecodeStringRecord(c.json, members);
    ASSERT_TRUE(decoded.ok()) << c.json << ": " << decoded.error().message();
    EXPECT_EQ(doc.version, c.version) << c.json;
    EXPECT_EQ(doc.url, c.url) << c.json;
    EXPECT_EQ(doc.release_date, c.release_date) << c.json;
  }
}

TEST(StringRecordReading, KelvinSignFoldsToK) {
  std::string key;
  const StringMember members[] = {{"key", &key}};
  for (const std::string_view json : {R"({"\u212aey":"a"})",
                                      "{\"\xe2\x84\xaa"
                                      "EY\":\"a\"}"}) {
    key.clear();
    ASSERT_TRUE(DecodeStringRecord(json, members).ok()) << json;
    EXPECT_EQ(key, "a") << json;
  }
}

TEST(StringRecordReading, RejectsWrongTypesAndShortInput) {
  for (const std::string_view json : {R"({"releaseDate":5})", R"({"version":1.0})", R"({"url":{}})",
                                      "[]", "\"1.0.0\"", "", "{\"version\":\"1"}) {
    VersionDocument doc;
    const auto members = doc.Members();
    EXPECT_FALSE(DecodeStringRecord(json, members).ok()) << json;
  }
  VersionDocument doc;
  const auto members = doc.Members();
  auto cut = DecodeStringRecord("{\"version\":", members);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "unexpected EOF");
}

}  // namespace
}  // namespace vesperil::protocol
