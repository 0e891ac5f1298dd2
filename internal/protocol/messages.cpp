/*
 * Builds the tunnel's wire messages as JSON text and reads them back through the detail JSON
 * reader. A message is an envelope of type, request ID and a payload held as raw JSON text.
 * DecodeMessage reads the envelope from the first value of the data. The payload text then goes to
 * one of the typed decoders, which bind member names to fields of a fresh record and accept only
 * one value with white space around it. Writing a response payload moves its body into the message
 * text, so the caller's payload gives the body up.
 */
#include "internal/protocol/messages.hpp"

#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "internal/protocol/json.hpp"

namespace vesperil::protocol {
namespace {

using detail::AppendQuoted;
using detail::DecodeObject;
using detail::Extent;
using detail::Field;
using detail::HeadersTarget;
using detail::IntTarget;
using detail::RawTarget;
using detail::StringTarget;

// Every encoded message ends with this closing brace and a newline.
constexpr std::string_view kTail = "}\n";

// An answer's JSON up to the opening quote of its body.
std::string ResponseHead(const HTTPResponsePayload& payload) {
  std::string head = "{\"status_code\":";
  // Sixteen bytes hold any 32-bit int in decimal, since the widest, -2147483648, takes eleven; so
  // to_chars cannot run out of room and its ptr is used unchecked.
  std::array<char, 16> digits{};
  const auto end =
      std::to_chars(digits.data(), digits.data() + digits.size(), payload.StatusCode).ptr;
  head.append(digits.data(), end);
  head += ",\"headers\":{";
  const char* separator = "";
  // Headers come out in the map's order, sorted by name, with each name and value escaped. The
  // separator is empty before the first pair, so no comma leads.
  for (const auto& [name, value] : payload.Headers) {
    head += separator;
    AppendQuoted(head, name);
    head.push_back(':');
    AppendQuoted(head, value);
    separator = ",";
  }
  head += "},\"body\":\"";
  return head;
}

// An answer's JSON from the closing quote of its body on.
std::string ResponseTail(const HTTPResponsePayload& payload) {
  std::string tail = "\"";
  // An empty encoding leaves the member out entirely, so a reader's StringTarget keeps its
  // default.
  if (!payload.BodyEncoding.empty()) {
    tail += ",\"body_encoding\":";
    AppendQuoted(tail, payload.BodyEncoding);
  }
  tail.push_back('}');
  return tail;
}

// The answer as JSON. Large bodies are the point here: a 64 MiB binary answer is
// ~85 MiB of base64, and a second copy of it would be the biggest allocation of
// the whole client.
std::string WriteResponse(HTTPResponsePayload& payload) {
  const std::string head = ResponseHead(payload);
  const std::string tail = ResponseTail(payload);
  std::string& body = payload.Body;
  // This comes from the same routine as AppendEscaped, so `total` is exact. For example, a body
  // "aGk=" stays 4 bytes and qualifies, while a body "<" grows to 6.
  const std::size_t escaped = detail::EscapedSize(body);
  const std::size_t total = head.size() + escaped + tail.size();
  if (escaped == body.size() && total <= body.capacity()) {
    // Nothing to escape, and the spare room Base64Encode leaves: the JSON goes
    // around the body inside its own buffer, without reallocating.
    body.insert(0, head);
    body.append(tail);
    return std::move(body);
  }
  std::string json;
  json.reserve(total);
  json += head;
  detail::AppendEscaped(json, body);
  json += tail;
  std::string().swap(body);  // ours to drop now, rather than when the caller's record ends
  return json;
}

Result<void> DecodePayload(std::string_view json, std::string_view record,
                           std::span<const Field> fields) {
  return DecodeObject(json, record, fields, Extent::kWholeText);
}

}  // namespace

Result<Message> NewMessage(std::string msgType, std::string requestID) {
  // The empty payload makes EncodeParts leave the payload member out.
  return Message{std::move(msgType), std::move(requestID), std::string()};
}

Result<Message> NewMessage(std::string msgType, std::string requestID,
                           HTTPResponsePayload&& payload) {
  // After this, payload.Body no longer holds the body.
  return Message{std::move(msgType), std::move(requestID), WriteResponse(payload)};
}

EncodedMessage EncodeParts(const Message& msg) {
  EncodedMessage parts;
  parts.head = "{\"type\":";
  AppendQuoted(parts.head, msg.Type);
  if (!msg.RequestID.empty()) {
    parts.head += ",\"request_id\":";
    AppendQuoted(parts.head, msg.RequestID);
  }
  // The key is written only when there is a payload. Payload is already JSON text and is copied
  // after the key without escaping.
  if (!msg.Payload.empty()) parts.head += ",\"payload\":";
  parts.payload = msg.Payload;
  // Head, payload and tail joined in that order form the whole message, which is what
  // EncodeMessage builds with a single reservation.
  parts.tail = kTail;
  return parts;
}

std::string EncodeMessage(const Message& msg) {
  const EncodedMessage parts = EncodeParts(msg);
  std::string wire;
  wire.reserve(parts.head.size() + parts.payload.size() + parts.tail.size());
  wire.append(parts.head).append(parts.payload).append(parts.tail);
  return wire;
}

Result<Message> DecodeMessage(std::string_view data) {
  Message msg;
  const std::array fields{
      Field{"type", StringTarget{&msg.Type}},
      Field{"request_id", StringTarget{&msg.RequestID}},
      Field{"payload", RawTarget{&msg.Payload}},
  };
  // Text after the envelope is ignored, and any member that is absent stays empty. The payload
  // keeps its exact text for a typed decoder.
  if (auto decoded = DecodeObject(data, "Message", fields, Extent::kFirstValue); !decoded) {
    return std::move(decoded).error();
  }
  return msg;
}

Result<TunnelRegisteredPayload> DecodeTunnelRegisteredPayload(std::string_view payload) {
  TunnelRegisteredPayload record;
  const std::array fields{
      Field{"tunnel_id", StringTarget{&record.TunnelID}},
      Field{"url", StringTarget{&record.URL}},
  };
  // Type errors name the record. For example, a numeric tunnel_id gives "json: cannot unmarshal
  // number into field TunnelRegisteredPayload.tunnel_id of type string".
  if (auto decoded = DecodePayload(payload, "TunnelRegisteredPayload", fields); !decoded) {
    return std::move(decoded).error();
  }
  return record;
}

Result<ErrorPayload> DecodeErrorPayload(std::string_view payload) {
  ErrorPayload record;
  const std::array fields{Field{"message", StringTarget{&record.Message}}};
  if (auto decoded = DecodePayload(payload, "ErrorPayload", fields); !decoded) {
    return std::move(decoded).error();
  }
  return record;
}

Result<HTTPRequestPayload> DecodeHTTPRequestPayload(std::string_view payload) {
  HTTPRequestPayload record;
  const std::array fields{
      Field{"method", StringTarget{&record.Method}},
      Field{"path", StringTarget{&record.Path}},
      Field{"headers", HeadersTarget{&record.Headers}},
      Field{"body", StringTarget{&record.Body}},
      Field{"body_encoding", StringTarget{&record.BodyEncoding}},
  };
  // A null headers value clears the map, and a repeated headers object adds to the earlier one.
  if (auto decoded = DecodePayload(payload, "HTTPRequestPayload", fields); !decoded) {
    return std::move(decoded).error();
  }
  return record;
}

Result<HTTPResponsePayload> DecodeHTTPResponsePayload(std::string_view payload) {
  HTTPResponsePayload record;
  const std::array fields{
      Field{"status_code", IntTarget{&record.StatusCode}},
      Field{"headers", HeadersTarget{&record.Headers}},
      Field{"body", StringTarget{&record.Body}},
      Field{"body_encoding", StringTarget{&record.BodyEncoding}},
  };
  if (auto decoded = DecodePayload(payload, "HTTPResponsePayload", fields); !decoded) {
    return std::move(decoded).error();
  }
  return record;
}

Result<void> DecodeStringRecord(std::string_view json, std::span<const StringMember> members) {
  // Each field points at a member's value, so every target must outlive this call.
  std::vector<Field> fields;
  fields.reserve(members.size());
  for (const StringMember& member : members) {
    fields.push_back(Field{member.name, StringTarget{member.value}});
  }
  // Unlike DecodePayload, only the first value is read, and "document" names the record in type
  // errors.
  return DecodeObject(json, "document", fields, Extent::kFirstValue);
}

}  // namespace vesperil::protocol
