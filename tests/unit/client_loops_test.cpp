// A registered connection served end to end: dispatch and its log lines, pings and
// pongs, closures, request handling with its 502 answers, and the outbound queue.

#include "internal/protocol/messages.hpp"
#include "tests/support/client_harness.hpp"
#include "tests/support/origin_server.hpp"

#include <gmock/gmock.h>

#include <algorithm>

namespace vesperil::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Connects a client and runs it with ConnectAndRun, then drives the connected loops from the
// service side and reads the replies with NextMessage or NextControl. LoopsTest adds three
// helpers: LogSince keeps only the log lines written after a step, Sync uses a ping and pong round
// trip as a barrier before assertions, and Answer decodes the next message as an http_response.
// RequestsTest adds a local origin server, so http_request messages are forwarded there, logged as
// method and path, and answered under their request id. Undecodable payloads and failed forwards
// get 502 answers, and answers are queued for the writer, which drops them when the queue is full.
class LoopsTest : public ClientHarness {
 protected:
  // Log lines written after the first `skip` ones.
  std::vector<std::string> LogSince(size_t skip) {
    auto lines = output_.LogLines();
    // skip is clamped to the line count, so asking past the end yields an empty vector instead of
    // an iterator beyond end().
    return {lines.begin() + static_cast<long>(std::min(skip, lines.size())), lines.end()};
  }
  // Sends a ping and waits for its pong: everything sent before has been handled.
  void Sync(ServiceConn& conn) {
    conn.SendText(R"({"type":"ping"})");
    // Every encoded message ends in a newline. A missing or different reply fails the calling
    // test, but Sync still returns.
    EXPECT_EQ(NextMessage(conn), "{\"type\":\"pong\"}\n");
  }
  // The answer to `request`, decoded, with its request id.
  std::pair<std::string, protocol::HTTPResponsePayload> Answer(ServiceConn& conn) {
    auto text = NextMessage(conn);
    EXPECT_TRUE(text.has_value());
    // On a missing message, an empty pair is returned after the failure is recorded, so callers
    // see an empty id instead of crashing.
    if (!text) return {};
    auto msg = protocol::DecodeMessage(*text);
    EXPECT_TRUE(msg.ok());
    EXPECT_EQ(msg->Type, "http_response");
    auto payload = protocol::DecodeHTTPResponsePayload(msg->Payload);
    EXPECT_TRUE(payload.ok()) << msg->Payload;
    // An undecodable payload becomes a default one, so the request id can still be checked.
    return {msg->RequestID, payload.ok() ? *payload : protocol::HTTPResponsePayload{}};
  }
};

TEST_F(LoopsTest, PingIsAnsweredWithABarePongAndPongIsIgnored) {
  auto conn = ConnectAndRun();
  size_t before = output_.LogLines().size();
  // The ping's request id and payload are ignored; the pong carries neither.
  conn->SendText(R"({"type":"ping","request_id":"r-1","payload":{"x":1}})");
  EXPECT_EQ(NextMessage(*conn), "{\"type\":\"pong\"}\n");
  // A pong from the service gets no reply.
  conn->SendText(R"({"type":"pong"})");
  conn->SendBinary(R"({"type":"ping"})");  // binary messages read like text
  EXPECT_EQ(NextMessage(*conn), "{\"type\":\"pong\"}\n");
  // Neither pings nor pongs write any log line.
  EXPECT_TRUE(LogSince(before).empty());
}

TEST_F(LoopsTest, DispatchLogLines) {
  auto conn = ConnectAndRun();
  size_t before = output_.LogLines().size();
  for (const char* message : {
           R"({"type":"error","payload":{"message":"boom <&>"}})",
           R"({"type":"error"})",                          // no payload: nothing
           R"({"type":"error","payload":"text"})",         // not an object: nothing
           R"({"type":"error","payload":{"message":5}})",  // wrong kind: nothing
           R"({"type":"error","payload":{}})",
           R"({"type":"error","payload":null})",
           R"({"type":"tunnel_registered","payload":{}})",
           R"({"request_id":"x"})",
           R"({"type":"PING"})",
           R"({"type":"http_response","payload":{}})",
           R"(null)",
           R"({"TYPE":"pong","Extra":[1,{"a":null}]} trailing)",
       }) {
    conn->SendText(message);
  }
  // The barrier ensures all twelve messages were handled before the log is read.
  Sync(*conn);
  // Twelve messages yield eight lines. Text is logged unescaped, an error whose message is not a
  // string prints empty, type names are logged as sent with no case folding, and a message without
  // a type logs an empty name.
  EXPECT_THAT(LogSince(before),
              ElementsAre("Server error: boom <&>", "Server error: ", "Server error: ",
                          "Unknown message type: tunnel_registered",
                          "Unknown message type: ", "Unknown message type: PING",
                          "Unknown message type: http_response", "Unknown message type: "));
}

// Each way a connection ends, and the line it leaves before the reconnection.
TEST_F(LoopsTest, ClosuresAndTheirLogLines) {
  struct Case {
    // end is how the service ends the connection; lines are the log lines expected before the
    // reconnection lines.
    std::function<void(ServiceConn&)> end;
    std::vector<std::string> lines;
  } cases[] = {
      {[](ServiceConn& c) { c.SendClose(1000); }, {}},
      {[](ServiceConn& c) { c.SendClose(1001, "going"); }, {}},
      {[](ServiceConn& c) { c.SendClose(1011); },
       {"Connection error: websocket: close 1011 (internal server error)"}},
      {[](ServiceConn& c) { c.SendClose(1008, "policy"); },
       {"Connection error: websocket: close 1008 (policy violation): policy"}},
      {[](ServiceConn& c) { c.SendClose(4000, "bye"); },
       {"Connection error: websocket: close 4000: bye"}},
      {[](ServiceConn& c) { c.SendEmptyClose(); },
       {"Connection error: websocket: close 1005 (no status)"}},
      {[](ServiceConn& c) { c.Drop(); },
       {"Connection error: websocket: close 1006 (abnormal closure): unexpected EOF"}},
      {[](ServiceConn& c) { c.Reset(); }, {}},
      {[](ServiceConn& c) { c.SendClose(1004); }, {}},  // may not be received: protocol error
      {[](ServiceConn& c) { c.SendText("{not json"); }, {}},
      {[](ServiceConn& c) { c.SendText(""); }, {}},
  };
  auto conn = ConnectAndRun();
  std::string connecting =
      "Connecting to ws://127.0.0.1:" + std::to_string(service_.port()) + "/ws/connect...";
  // Per the rows, codes 1000 and 1001, a reset, and undecodable or empty text end the connection
  // without an error line; other codes log the code, its name where it has one, and the reason.
  for (auto& c : cases) {
    size_t before = output_.LogLines().size();
    c.end(*conn);
    // AcceptNext waits for the client's reconnection. Each row ends the connection accepted in the
    // row before, so the rows must run in order on one client.
    auto next = AcceptNext();
    ASSERT_NE(next, nullptr);
    // Reconnected successfully! is the last line of a reconnection, so once it appears every line
    // of the row has been logged.
    ASSERT_TRUE(RunUntil([&] { return LogSince(before).back() == "Reconnected successfully!"; }));
    auto expected = c.lines;
    // A reconnection adds a fixed three-line tail, with no Reconnect attempt line because the
    // first attempt succeeds.
    expected.insert(expected.end(),
                    {"Connection lost. Reconnecting...", connecting, "Reconnected successfully!"});
    EXPECT_THAT(LogSince(before), ElementsAreArray(expected));
    // The new connection is served: its writer and reader work.
    Sync(*next);
    conn = next;
  }
}

TEST_F(LoopsTest, CloseFramesAreEchoedWithTheirCode) {
  auto conn = ConnectAndRun();
  conn->SendClose(4000, "bye");
  std::optional<ControlFrame> echo;
  // NextControl with 0ms polls without waiting, and RunUntil repeats the poll until a control
  // frame appears.
  RunUntil([&] { return (echo = conn->NextControl(0ms)).has_value(); });
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->opcode, kOpClose);
  EXPECT_EQ(echo->close_code(), 4000);
  EXPECT_EQ(echo->payload.size(), 2u);  // the code and no reason
}

TEST_F(LoopsTest, ProtocolPingsAreAnsweredWithTheSameData) {
  auto conn = ConnectAndRun();
  conn->SendPing("hello");
  std::optional<ControlFrame> pong;
  RunUntil([&] { return (pong = conn->NextControl(0ms)).has_value(); });
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, kOpPong);
  // The pong repeats the ping's application data unchanged.
  EXPECT_EQ(pong->payload, "hello");
}

TEST_F(LoopsTest, HeartbeatEveryIntervalFromTheStartOfTheConnection) {
  auto options = DefaultOptions();
  options.timing.ping_interval = 100ms;
  MakeClient({}, {}, options);
  // Taken before the connection exists, so the heartbeat starts after it: no ping
  // may arrive before its tick.
  auto start = std::chrono::steady_clock::now();
  auto conn = ConnectAndRun();
  // The service sends nothing here, so these three pings come from the heartbeat alone.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(NextMessage(*conn), "{\"type\":\"ping\"}\n");
    // Ping i may come no earlier than i intervals after start: for example, the third ping must
    // come at least 300ms after start.
    EXPECT_GE(std::chrono::steady_clock::now() - start, i * 100ms) << "ping " << i;
  }
  // And on that interval, not on a slower one (a loose bound: the machine may be busy).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

class RequestsTest : public LoopsTest {
 protected:
  void SetUp() override {
    origin_ = std::make_unique<OriginServer>([](const OriginRequest& r) {
      // /slow answers after 300ms, long enough for a later request to finish first, or for the
      // connection to drop before the answer is ready.
      if (r.target == "/slow") {
        auto slow = OriginResponse::Delayed("slow", 300ms);
        slow.headers = {{"Content-Type", "text/plain"}};
        return slow;
      }
      // Every other target echoes the method and target, so the response body shows which request
      // the origin saw.
      return OriginResponse::Text("hello " + r.method + " " + r.target,
                                  {{"Content-Type", "text/plain"}});
    });
    // The client is built only after the origin exists, since it needs the origin's port as its
    // local port.
    MakeClient({}, {}, DefaultOptions(), origin_->port());
  }
  std::unique_ptr<OriginServer> origin_;
};

TEST_F(RequestsTest, RequestIsRelayedAndAnsweredUnderItsId) {
  auto conn = ConnectAndRun();
  size_t before = output_.LogLines().size();
  // The path keeps its query and its plus sign unchanged on the way to the origin.
  conn->SendText(
      R"({"type":"http_request","request_id":"r-1","payload":{"method":"POST","path":"/a?b=c+d","headers":{"X-One":"1"},"body":"hi"}})");
  auto [id, payload] = Answer(*conn);
  EXPECT_EQ(id, "r-1");
  EXPECT_EQ(payload.StatusCode, 200);
  EXPECT_EQ(payload.Body, "hello POST /a?b=c+d");
  // A plain-text body carries no body encoding.
  EXPECT_EQ(payload.BodyEncoding, "");
  EXPECT_EQ(payload.Headers["Content-Type"], "text/plain");
  // Each relayed request logs one line: the method and the path.
  EXPECT_THAT(LogSince(before), ElementsAre("POST /a?b=c+d"));
  ASSERT_EQ(origin_->request_count(), 1u);
  EXPECT_EQ(origin_->requests()[0].body, "hi");
  EXPECT_EQ(origin_->requests()[0].Header("X-One"), "1");
}

TEST_F(RequestsTest, NullPayloadIsAnEmptyGetAndAMissingIdStaysMissing) {
  auto conn = ConnectAndRun();
  size_t before = output_.LogLines().size();
  conn->SendText(R"({"type":"http_request","payload":null})");
  auto text = NextMessage(*conn);
  ASSERT_TRUE(text);
  // The answer has no request_id key at all: payload follows the type directly.
  EXPECT_THAT(*text, StartsWith(R"({"type":"http_response","payload":{"status_code":200,)"));
  EXPECT_THAT(*text, HasSubstr(R"("body":"hello GET /"})"));
  // The log line uses the payload's own fields, both empty here, so only the joining space is
  // left, while the forward itself defaults to GET /.
  EXPECT_THAT(LogSince(before), ElementsAre(" "));
}

TEST_F(RequestsTest, UndecodablePayloadsGetA502) {
  auto conn = ConnectAndRun();
  // A missing payload, a non-string method and a non-string header value each fail decoding.
  for (const char* message :
       {R"({"type":"http_request","request_id":"r-2"})",
        R"({"type":"http_request","request_id":"r-2","payload":{"method":5}})",
        R"({"type":"http_request","request_id":"r-2","payload":{"headers":{"a":1}}})"}) {
    SCOPED_TRACE(message);
    size_t before = output_.LogLines().size();
    conn->SendText(message);
    // The 502 keeps the request id and has a fixed plain-text body; the decode error itself goes
    // only to the log.
    EXPECT_EQ(
        NextMessage(*conn),
        R"({"type":"http_response","request_id":"r-2","payload":{"status_code":502,"headers":{"Content-Type":"text/plain"},"body":"Failed to parse request"}})"
        "\n");
    auto lines = LogSince(before);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("Failed to parse HTTP request: "));
  }
  // No undecodable request reaches the origin.
  EXPECT_EQ(origin_->request_count(), 0u);
}

TEST_F(RequestsTest, ForwardFailureIsLoggedAndAnsweredWithTheSameText) {
  origin_.reset();  // nothing listens on the local port any more
  auto conn = ConnectAndRun();
  size_t before = output_.LogLines().size();
  conn->SendText(R"({"type":"http_request","request_id":"r-3","payload":{"path":"/x"}})");
  auto text = NextMessage(*conn);
  ASSERT_TRUE(text);
  auto lines = LogSince(before);
  ASSERT_EQ(lines.size(), 2u);
  // The request is logged before it is forwarded, with an empty method because the payload gave
  // only a path.
  EXPECT_EQ(lines[0], " /x");
  // The error names the method as Get and quotes the URL made from localAddress and the path.
  std::string prefix = "Forward failed: Get \"" + client_->localAddress() + "/x\": ";
  ASSERT_THAT(lines[1], StartsWith(prefix));
  protocol::HTTPResponsePayload expected;
  expected.StatusCode = 502;
  expected.Headers = {{"Content-Type", "text/plain"}};
  // The 502 body is the whole Forward failed line, prefix included.
  expected.Body = lines[1];
  auto msg = protocol::NewMessage("http_response", "r-3", std::move(expected));
  ASSERT_TRUE(msg.ok());
  // Encoding the expected message with the protocol encoder compares the whole text, field order
  // and trailing newline included.
  EXPECT_EQ(*text, protocol::EncodeMessage(*msg));
}

TEST_F(RequestsTest, AnswersLeaveInTheOrderRequestsFinish) {
  auto conn = ConnectAndRun();
  conn->SendText(R"({"type":"http_request","request_id":"slow","payload":{"path":"/slow"}})");
  conn->SendText(R"({"type":"http_request","request_id":"fast","payload":{"path":"/fast"}})");
  // The fast answer leaves first: answers are sent as their requests finish, not in arrival order.
  EXPECT_EQ(Answer(*conn).first, "fast");
  auto [id, payload] = Answer(*conn);
  EXPECT_EQ(id, "slow");
  EXPECT_EQ(payload.Body, "slow");
}

TEST_F(RequestsTest, AnswerOfALostConnectionGoesOutOnTheNextOne) {
  auto conn = ConnectAndRun();
  conn->SendText(R"({"type":"http_request","request_id":"late","payload":{"path":"/slow"}})");
  // Waiting until the origin holds the request ensures the drop happens while its answer is still
  // pending.
  ASSERT_TRUE(RunUntil([&] { return origin_->request_count() == 1; }));
  conn->Drop();
  auto next = AcceptNext();
  ASSERT_NE(next, nullptr);
  // The answer finished after the drop is the first message on the new connection.
  auto [id, payload] = Answer(*next);
  EXPECT_EQ(id, "late");
  EXPECT_EQ(payload.Body, "slow");
}

TEST_F(RequestsTest, FullQueueDropsAnswersAndErrorResponses) {
  // A service that stops reading makes the writer stall on a large answer; the queue
  // then fills up behind it.
  origin_->SetHandler([](const OriginRequest& r) {
    if (r.target == "/big") {
      // 32 << 20 bytes is 32 MiB, far more than socket buffers hold, so with reading paused the
      // writer blocks on it.
      return OriginResponse::Text(std::string(32 << 20, 'x'), {{"Content-Type", "text/plain"}});
    }
    return OriginResponse::Text("ok", {{"Content-Type", "text/plain"}});
  });
  auto conn = ConnectAndRun();
  conn->PauseReading();
  conn->SendText(R"({"type":"http_request","request_id":"big","payload":{"path":"/big"}})");
  // Batches of answers until one meets a full queue: the first batches may still
  // fit into socket buffers while the big answer is being read and encoded.
  bool full = false;
  // sent starts at 1 to count the big request, and is compared with the origin's request count
  // below.
  size_t sent = 1;
  for (int batch = 0; batch < 20 && !full; ++batch) {
    for (int i = 0; i < 101; ++i) {
      conn->SendText(R"({"type":"http_request","request_id":"s","payload":{"path":"/s"}})");
    }
    sent += 101;
    // Each batch waits up to one second for the first drop line, for at most 20 batches.
    full = WaitForLog("Write channel full, dropping response", 1s);
  }
  ASSERT_TRUE(full);
  // Every request still reaches the origin even when its answer is dropped.
  ASSERT_TRUE(RunUntil([&] { return origin_->request_count() == sent; }));
  // A predicate that is never true turns RunUntil into a fixed 200ms pause.
  RunUntil([] { return false; }, 200ms);  // the last answers are queued or dropped
  size_t before = output_.LogLines().size();
  // BAD METHOD decodes but fails forwarding, and a missing payload fails decoding, so each should
  // produce one cause line and a 502 answer.
  conn->SendText(R"({"type":"http_request","request_id":"t","payload":{"method":"BAD METHOD"}})");
  conn->SendText(R"({"type":"http_request","request_id":"u"})");
  conn->SendText(R"({"type":"ping"})");
  RunUntil([&] { return output_.LogLines().size() >= before + 3; });
  RunUntil([] { return false; }, 100ms);
  // Only the causes are logged: the two 502 answers and the pong are dropped silently.
  auto lines = LogSince(before);
  ASSERT_EQ(lines.size(), 3u);
  // The request line for BAD METHOD is logged, with an empty path, before its forward fails.
  EXPECT_EQ(lines[0], "BAD METHOD ");
  EXPECT_THAT(lines[1], StartsWith("Forward failed: "));
  EXPECT_THAT(lines[2], StartsWith("Failed to parse HTTP request: "));
}

}  // namespace
}  // namespace vesperil::testing
