// Feeds arbitrary bytes to every reader of the wire codec and checks that what
// reads back in is written out again to the same thing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/base64.hpp"
#include "internal/protocol/messages.hpp"

namespace {

using namespace vesperil;

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// A decoded message is written out and read back unchanged: its strings are
// valid UTF-8 by then, and its payload is the text of one JSON value.
void CheckEnvelope(std::string_view data) {
  auto msg = protocol::DecodeMessage(data);
  if (!msg.ok()) return;
  auto again = protocol::DecodeMessage(protocol::EncodeMessage(*msg));
  Require(again.ok());
  Require(again->Type == msg->Type);
  Require(again->RequestID == msg->RequestID);
  Require(again->Payload == msg->Payload);

  (void)protocol::DecodeTunnelRegisteredPayload(msg->Payload);
  (void)protocol::DecodeErrorPayload(msg->Payload);
  auto req = protocol::DecodeHTTPRequestPayload(msg->Payload);
  if (!req.ok()) return;

  // Answer with what was asked, and read the answer back.
  protocol::HTTPResponsePayload answer{200, req->Headers, req->Body, req->BodyEncoding};
  auto reply = protocol::NewMessage("http_response", msg->RequestID, std::move(answer));
  Require(reply.ok());
  auto reply_back = protocol::DecodeMessage(protocol::EncodeMessage(*reply));
  Require(reply_back.ok());
  Require(reply_back->RequestID == msg->RequestID);
  auto answer_back = protocol::DecodeHTTPResponsePayload(reply_back->Payload);
  Require(answer_back.ok());
  Require(answer_back->StatusCode == 200);
  Require(answer_back->Headers == req->Headers);
  Require(answer_back->Body == req->Body);
  Require(answer_back->BodyEncoding == req->BodyEncoding);

  if (req->BodyEncoding == "base64") {
    auto body = platform::Base64Decode(req->Body);
    if (body.ok()) Require(*platform::Base64Decode(platform::Base64Encode(*body)) == *body);
  }
}

// Any bytes can be written; reading them back gives valid text that then
// survives another round unchanged.
void CheckEscaping(std::string_view data) {
  const std::string text(data);
  auto once = protocol::DecodeMessage(protocol::EncodeMessage({text, text, ""}));
  Require(once.ok());
  Require(once->Type == once->RequestID);
  auto twice = protocol::DecodeMessage(protocol::EncodeMessage(*once));
  Require(twice.ok());
  Require(twice->Type == once->Type);
}

void CheckBase64(std::string_view data) {
  const std::string encoded = platform::Base64Encode(data);
  auto decoded = platform::Base64Decode(encoded);
  Require(decoded.ok() && *decoded == data);

  auto bytes = platform::Base64Decode(data);
  if (bytes.ok()) Require(*platform::Base64Decode(platform::Base64Encode(*bytes)) == *bytes);
}

void CheckDocument(std::string_view data) {
  std::string version, url, release_date;
  const protocol::StringMember members[] = {
      {"version", &version}, {"url", &url}, {"releaseDate", &release_date}};
  (void)protocol::DecodeStringRecord(data, members);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  CheckEnvelope(data);
  CheckEscaping(data);
  CheckBase64(data);
  CheckDocument(data);
  return 0;
}
