#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/error.hpp"

namespace vesperil::protocol {

// One value per header name. Names sort bytewise (std::string compares its
// characters as unsigned char), which is the order they are written in.
using HeaderMap = std::map<std::string, std::string>;

// The envelope of every tunnel message.
struct Message {
  std::string Type;
  std::string RequestID;
  std::string Payload;  // the exact JSON text of the payload value; empty = absent
};

struct TunnelRegisteredPayload {
  std::string TunnelID;
  std::string URL;
};

struct ErrorPayload {
  std::string Message;
};

struct HTTPRequestPayload {
  std::string Method;
  std::string Path;
  HeaderMap Headers;
  std::string Body;
  std::string BodyEncoding;  // "base64" when Body holds base64
};

struct HTTPResponsePayload {
  int StatusCode = 0;
  HeaderMap Headers;
  std::string Body;
  std::string BodyEncoding;  // "base64" when Body holds base64, else empty
};

// A message without payload ("ping", "pong"). Never fails.
Result<Message> NewMessage(std::string msgType, std::string requestID);

// A message carrying `payload` written as compact JSON. The payload is consumed:
// a body that needs no escaping (base64 always) becomes the message's payload in
// its own buffer, with the JSON around it put in place when Base64Encode's spare
// capacity allows, so a large answer is never held twice. Never fails.
Result<Message> NewMessage(std::string msgType, std::string requestID,
                           HTTPResponsePayload&& payload);

// The wire form of a message, compact JSON and a line feed, in three pieces so a
// large payload is never copied again: `head` is {"type":"…" with ,"request_id":"…"
// when there is one and ,"payload": when there is a payload, `payload` views
// msg.Payload (keep msg alive while using it) and `tail` is "}\n".
struct EncodedMessage {
  std::string head;
  std::string_view payload;
  std::string_view tail;
};
EncodedMessage EncodeParts(const Message& msg);
// The three pieces joined, for small messages and tests.
std::string EncodeMessage(const Message& msg);

// Reads the first JSON value of `data` as an envelope; whatever follows that
// value is ignored. Empty input, white space only or input that ends inside the
// value fail with "unexpected EOF". A top-level null gives an empty envelope; any
// other non-object fails, as does a type or request_id that is neither a string nor
// null. Member names match without regard to case; the payload member keeps the
// exact text of its value, "null" included.
Result<Message> DecodeMessage(std::string_view data);

// Payload readers: `payload` must hold one JSON object or null (which gives an
// all-empty record), with nothing but white space around it. Empty text (an
// absent payload) fails, as does any member of the wrong JSON type. A null member
// leaves its field empty; null headers mean no headers and a null header value is
// an empty string.
Result<TunnelRegisteredPayload> DecodeTunnelRegisteredPayload(std::string_view payload);
Result<ErrorPayload> DecodeErrorPayload(std::string_view payload);
Result<HTTPRequestPayload> DecodeHTTPRequestPayload(std::string_view payload);
// The client never reads answers; this serves tests and stand-in services.
// status_code must be an integral JSON number that fits an int.
Result<HTTPResponsePayload> DecodeHTTPResponsePayload(std::string_view payload);

// Other JSON documents read with the same member rules (the version document of
// the update check): the FIRST JSON value of `json` (anything after it is not
// examined) must be an object or null; each listed member, matched without regard
// to case, must be a string or null; other members are ignored.
struct StringMember {
  std::string_view name;
  std::string* value;
};
Result<void> DecodeStringRecord(std::string_view json, std::span<const StringMember> members);

}  // namespace vesperil::protocol
