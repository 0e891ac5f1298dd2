/*
 * Runs a fake WebSocket tunnel service on a private io_context driven by one background thread. An
 * accept loop gives each TCP connection a ServiceSession and a ServiceConn::Shared; the Shared
 * holds the parsed request, the received messages, control frames and frame headers, and an ended
 * flag, all behind one mutex and condition variable. A session reads the request head and answers
 * according to Options::answer; an upgraded connection's Shared goes to Publish, which wraps it in
 * a ServiceConn that Accept hands to the test. Calls on a ServiceConn post actions to the service
 * thread, where they are queued and run in order, while results come back through the Shared and
 * every wait has a timeout. The destructor stops and joins the thread before detaching every
 * session, so handles a test still holds then do nothing.
 */
#include "tests/support/tunnel_service.hpp"

#include "tests/support/http_head.hpp"
#include "tests/support/test_ca.hpp"

#include "internal/platform/base64.hpp"

#include <openssl/sha.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vesperil::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

// The fixed GUID that the WebSocket handshake appends to the client's key before hashing.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Once more than this is buffered with no blank line, Serve returns without answering. Because a
// single read can add up to 64 KiB, the buffer can grow past this bound before the check fails.
constexpr std::size_t kMaxRequestHead = 64 * 1024;

// Builds the Sec-WebSocket-Accept value as base64 of the SHA-1 of the key as sent followed by the
// GUID. The 20-byte digest always encodes to 28 characters.
std::string AcceptKey(std::string_view key) {
  std::string input = std::string(key) + std::string(kAcceptGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return platform::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// A server frame: never masked.
std::string EncodeFrame(int opcode, std::string_view payload, bool fin) {
  std::string out;
  // The FIN bit is 0x80 and the opcode keeps only its low four bits, so a text frame with fin set
  // starts with 0x81. The mask bit is never set and no masking key is written.
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F)));
  std::size_t size = payload.size();
  // Uses the shortest length form: a length under 126 fits in seven bits, a length up to 65535 is
  // written as 126 plus two big-endian bytes, and anything larger is 127 plus eight. For example,
  // a 300-byte payload gives 0x7E 0x01 0x2C.
  if (size < 126) {
    out.push_back(static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    // Writes eight bytes, most significant first; each cast keeps only the low byte of the shifted
    // size.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
  }
  out.append(payload);
  return out;
}

// The payload is the code as two big-endian bytes followed by the reason, so 1000 gives 0x03 0xE8.
// Without a code the payload is empty and the reason is ignored, which is how SendEmptyClose
// works.
std::string CloseFrame(std::optional<int> code, std::string_view reason) {
  std::string payload;
  if (code) {
    payload.push_back(static_cast<char>((*code >> 8) & 0xFF));
    payload.push_back(static_cast<char>(*code & 0xFF));
    payload.append(reason);
  }
  return EncodeFrame(kOpClose, payload, true);
}

struct ParsedFrame {
  Frame header;
  std::string payload;  // unmasked
};

// Takes one whole frame off the front of `in`, or nothing when it is not all there.
std::optional<ParsedFrame> TakeFrame(std::string& in) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  // Nothing is consumed until a whole frame is present, so Serve can append more bytes and call
  // again; a partial frame carries over between reads.
  if (in.size() < 2) return std::nullopt;
  ParsedFrame frame;
  frame.header.fin = (byte(0) & 0x80) != 0;
  frame.header.opcode = byte(0) & 0x0F;
  frame.header.masked = (byte(1) & 0x80) != 0;
  std::uint64_t size = byte(1) & 0x7F;
  std::size_t at = 2;
  // Length codes 126 and 127 announce two or eight extra big-endian length bytes. For a masked
  // 300-byte frame, `at` moves from 2 to 4, and then to 8 after the mask.
  int extra = size == 126 ? 2 : size == 127 ? 8 : 0;
  if (in.size() < at + extra) return std::nullopt;
  if (extra) {
    size = 0;
    for (int i = 0; i < extra; ++i) size = (size << 8) | byte(at++);
  }
  unsigned char mask[4] = {};
  if (frame.header.masked) {
    if (in.size() < at + 4) return std::nullopt;
    for (unsigned char& m : mask) m = byte(at++);
  }
  // Subtracting instead of adding keeps a declared 64-bit length near its maximum from overflowing
  // the sum; earlier checks ensure `at` never exceeds in.size().
  if (in.size() - at < size) return std::nullopt;
  frame.payload = in.substr(at, size);
  if (frame.header.masked) {
    // Unmasks by XOR with mask byte i % 4. For an unmasked frame the payload is left untouched.
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= mask[i % 4];
  }
  frame.header.size = frame.payload.size();
  // Removes the header, the mask and the payload, leaving the bytes of any next frame at the
  // front.
  in.erase(0, at + size);
  return frame;
}

}  // namespace

namespace detail {
// Declared first so that Shared can hold the session that drives its connection.
class ServiceSession;
}

// Each TCP connection has one Shared, written by its session on the service thread and read by a
// ServiceConn on test threads. Except for request, every field is guarded by mutex. The Shared and
// its session point at each other until the service destructor clears `session`.
struct ServiceConn::Shared {
  // Set before the connection is published, then never changed.
  RequestHead request;

  mutable std::mutex mutex;
  std::condition_variable changed;
  // messages and controls are queues that NextMessage and NextControl pop in arrival order; frames
  // only grows.
  std::deque<std::string> messages;
  std::deque<ControlFrame> controls;
  std::vector<Frame> frames;
  bool ended = false;
  std::shared_ptr<detail::ServiceSession> session;  // null once the service is gone

  // Applies the change under the lock and notifies after unlocking. Each waiter rechecks its own
  // predicate, so one notify serves all of them.
  void Update(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

namespace detail {

// One connection on the service's thread: the handshake, the frame reader and an
// ordered queue of things to send or do.
class ServiceSession : public std::enable_shared_from_this<ServiceSession> {
 public:
  // kBytes writes `bytes`. kDrop sends a FIN but keeps reading. kReset closes with zero linger so
  // the peer gets an RST. kClose shuts down both directions and closes. `bytes` is used only by
  // kBytes.
  struct Action {
    enum Kind { kBytes, kDrop, kReset, kClose } kind;
    std::string bytes;
  };
  using Published = std::function<void(const std::shared_ptr<ServiceConn::Shared>&)>;
  // Answers a plain request (one without a WebSocket upgrade) with whole response bytes.
  using PlainAnswer = std::function<std::string(const ServiceConn::Shared&)>;

  // stream_ is always an ssl::stream; without TLS, reads, writes and closes go through
  // next_layer() and the TLS layer is never used. tls_context must outlive the session.
  ServiceSession(tcp::socket socket, ssl::context& tls_context, bool tls,
                 FakeTunnelService::Answer answer, std::shared_ptr<ServiceConn::Shared> shared,
                 Published on_upgraded, PlainAnswer on_plain)
      : stream_(std::move(socket), tls_context),
        tls_(tls),
        answer_(answer),
        shared_(std::move(shared)),
        on_upgraded_(std::move(on_upgraded)),
        on_plain_(std::move(on_plain)) {}

  // Run holds a shared_ptr to the session, which keeps it alive for as long as its coroutine runs.
  void Start() { asio::co_spawn(stream_.get_executor(), Run(shared_from_this()), asio::detached); }

  // Must run on the service thread, since out_ and writing_ are not locked. While a write is in
  // flight the action just waits, and the write's completion resumes Pump, so actions keep the
  // order in which they were pushed.
  void Push(Action action) {
    out_.push_back(std::move(action));
    if (!writing_) Pump();
  }

  // Serve checks this only after a read returns: the bytes from that read are appended but not
  // parsed, and Serve then returns without marking an end.
  void PauseReading() { paused_ = true; }
  asio::any_io_executor get_executor() { return stream_.get_executor(); }

 private:
  // The raw TCP socket, used for plain I/O and for every shutdown and close, with or without TLS.
  tcp::socket& socket() { return stream_.next_layer(); }

  static asio::awaitable<void> Run(std::shared_ptr<ServiceSession> self) {
    // Serve returns on a failed handshake, an oversized head, a read error or after queueing a
    // plain reply. In the plain case, ended is set before the queued reply has been written.
    co_await self->Serve();
    // A paused connection stays open and unread; its end is never seen.
    if (!self->paused_) self->shared_->Update([&] { self->shared_->ended = true; });
  }

  asio::awaitable<void> Serve() {
    error_code ec;
    // In kNothing mode the session reads and discards until an error and skips the TLS handshake
    // even when TLS is configured; the end is recorded once the client goes away.
    if (answer_ == FakeTunnelService::Answer::kNothing) {
      while (!ec) co_await ReadMore(ec);
      co_return;
    }
    if (tls_) {
      co_await stream_.async_handshake(ssl::stream_base::server,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    std::size_t head_end;
    // Bytes after the blank line, such as frames the client sent early, stay in in_ and are parsed
    // once the upgrade is done.
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (in_.size() > kMaxRequestHead) co_return;
      co_await ReadMore(ec);
      if (ec) co_return;
    }
    std::string head = in_.substr(0, head_end);
    in_.erase(0, head_end + 4);
    // Recorded as far as it reads even when malformed, so a test sees what was sent.
    ParseRequestHead(head, shared_->request);

    // kPlainHttp answers every request, with or without an upgrade. It is neither recorded as a
    // plain request nor published.
    if (answer_ == FakeTunnelService::Answer::kPlainHttp) {
      Push({Action::kBytes,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\nok"});
      Push({Action::kClose, {}});
      co_return;
    }
    std::string key;
    bool upgrade = false;
    // When a header repeats, the last one wins. Upgrade must equal "websocket" ignoring case, with
    // no list. Connection and Sec-WebSocket-Version are not checked, and a missing key still gets
    // a 101.
    for (const auto& [name, value] : shared_->request.headers) {
      if (EqualsIgnoringCase(name, "Sec-WebSocket-Key")) key = value;
      if (EqualsIgnoringCase(name, "Upgrade") && EqualsIgnoringCase(value, "websocket")) {
        upgrade = true;
      }
    }
    // The body comes from Impl::AnswerPlain, which also records the request for PlainRequests.
    if (!upgrade) {
      Push({Action::kBytes, on_plain_(*shared_)});
      Push({Action::kClose, {}});
      co_return;
    }
    // The 101 is queued before Publish runs the on_accept hook. The hook's sends are posted to
    // this executor, so they reach out_ after the 101.
    Push({Action::kBytes,
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
          "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
              AcceptKey(key) + "\r\n\r\n"});
    on_upgraded_(shared_);

    // Handles every whole frame already buffered before each read. The loop ends on a read error,
    // including the cancelled read left when the socket is closed, or on a pause.
    while (!ec && !paused_) {
      while (auto frame = TakeFrame(in_)) OnFrame(std::move(*frame));
      co_await ReadMore(ec);
    }
  }

  // Reads into a 64 KiB stack chunk. redirect_error leaves any failure in ec for the caller
  // instead of throwing, and whatever count the read returns is appended.
  asio::awaitable<void> ReadMore(error_code& ec) {
    char chunk[64 * 1024];
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    std::size_t n = 0;
    if (tls_) {
      n = co_await stream_.async_read_some(asio::buffer(chunk), token);
    } else {
      n = co_await socket().async_read_some(asio::buffer(chunk), token);
    }
    in_.append(chunk, n);
  }

  void OnFrame(ParsedFrame frame) {
    const Frame header = frame.header;
    // Every header is logged before dispatch, whatever its opcode, so Frames() also shows control
    // frames and undefined opcodes.
    shared_->Update([&] { shared_->frames.push_back(header); });
    switch (header.opcode) {
      // A text or binary frame starts a new message and drops any unfinished one, while a
      // continuation appends even with no start. For example, text "ab" with fin clear followed by
      // a continuation "cd" with fin set queues one message "abcd" and logs two frames.
      case kOpText:
      case kOpBinary:
        message_.clear();
        [[fallthrough]];
      case kOpContinuation:
        message_.append(frame.payload);
        if (header.fin) {
          shared_->Update([&] { shared_->messages.push_back(std::move(message_)); });
          // The string is cleared again after the move, because a moved-from string's contents are
          // unspecified.
          message_.clear();
        }
        break;
      case kOpPing:
        // The pong echoes the ping's payload and is queued before the ping is reported to the
        // test.
        Push({Action::kBytes, EncodeFrame(kOpPong, frame.payload, true)});
        shared_->Update([&] { shared_->controls.push_back({header.opcode, frame.payload}); });
        break;
      case kOpClose: {
        // Echo the code alone, then close, as a server ends a closing handshake.
        std::optional<int> code;
        // A one-byte payload counts as having no code, so the echo is an empty close frame. kClose
        // runs only after the echo's write completes.
        if (frame.payload.size() >= 2) {
          code = (static_cast<unsigned char>(frame.payload[0]) << 8) |
                 static_cast<unsigned char>(frame.payload[1]);
        }
        Push({Action::kBytes, CloseFrame(code, {})});
        Push({Action::kClose, {}});
        shared_->Update([&] { shared_->controls.push_back({header.opcode, frame.payload}); });
        break;
      }
      // Pongs and undefined opcodes are recorded with no reply.
      default:
        shared_->Update([&] { shared_->controls.push_back({header.opcode, frame.payload}); });
        break;
    }
  }

  // Runs actions front to back. Only kBytes is asynchronous: it leaves the action in out_, so its
  // bytes outlive the write, and returns; the completion then pops the action and continues. A
  // failed write clears every queued action, including a later close or reset. The other kinds run
  // at once, and their errors are ignored.
  void Pump() {
    while (!out_.empty()) {
      Action& action = out_.front();
      error_code ignored;
      switch (action.kind) {
        case Action::kBytes: {
          writing_ = true;
          // The captured shared_ptr keeps the session alive until the write completes.
          auto done = [self = shared_from_this()](error_code ec, std::size_t) {
            self->writing_ = false;
            self->out_.pop_front();
            if (ec) {
              self->out_.clear();
              return;
            }
            self->Pump();
          };
          if (tls_) {
            asio::async_write(stream_, asio::buffer(action.bytes), std::move(done));
          } else {
            asio::async_write(socket(), asio::buffer(action.bytes), std::move(done));
          }
          return;
        }
        case Action::kDrop:
          socket().shutdown(tcp::socket::shutdown_send, ignored);
          break;
        case Action::kReset:
          // Zero linger makes close abort the connection with an RST instead of a FIN.
          socket().set_option(asio::socket_base::linger(true, 0), ignored);
          socket().close(ignored);
          break;
        case Action::kClose:
          socket().shutdown(tcp::socket::shutdown_both, ignored);
          socket().close(ignored);
          break;
      }
      out_.pop_front();
    }
  }

  ssl::stream<tcp::socket> stream_;
  bool tls_;
  FakeTunnelService::Answer answer_;
  std::shared_ptr<ServiceConn::Shared> shared_;
  Published on_upgraded_;
  PlainAnswer on_plain_;
  // in_ holds received bytes not yet parsed, and message_ holds the data message being
  // reassembled; like out_, both are touched only on the service thread.
  std::string in_;
  std::string message_;
  std::deque<Action> out_;
  bool writing_ = false;
  bool paused_ = false;
};

}  // namespace detail

// Reads the first two bytes as a big-endian code, so 0x03 0xE8 gives 1000; a payload shorter than
// two bytes gives nothing.
std::optional<int> ControlFrame::close_code() const {
  if (opcode != kOpClose || payload.size() < 2) return std::nullopt;
  return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

// ServiceConn ---------------------------------------------------------------

namespace {

using Action = detail::ServiceSession::Action;

// Copies the session pointer under the lock, then runs `step` on the service thread, where session
// state needs no lock. Once the service is gone the step is dropped. Posts from one thread run in
// the order they were made.
void Post(ServiceConn::Shared& shared, std::function<void(detail::ServiceSession&)> step) {
  std::lock_guard lock(shared.mutex);
  if (!shared.session) return;
  auto session = shared.session;
  // A session's executor is the service's io_context, alive while the session is
  // attached (the service detaches every session before it goes).
  asio::post(session->get_executor(), [session, step = std::move(step)] { step(*session); });
}

void Send(ServiceConn::Shared& shared, Action action) {
  Post(shared, [action = std::move(action)](detail::ServiceSession& s) { s.Push(action); });
}

// Waits until the chosen queue, named by pointer to member, is non-empty, then removes its front
// item; returns nothing if it is still empty when the timeout ends.
template <class T>
std::optional<T> PopWithin(ServiceConn::Shared& shared, std::deque<T> ServiceConn::Shared::*queue,
                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared.mutex);
  auto& items = shared.*queue;
  if (!shared.changed.wait_for(lock, timeout, [&] { return !items.empty(); })) return std::nullopt;
  T item = std::move(items.front());
  items.pop_front();
  return item;
}

}  // namespace

ServiceConn::ServiceConn(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

const std::string& ServiceConn::request_target() const { return shared_->request.target; }

const std::vector<std::pair<std::string, std::string>>& ServiceConn::request_headers() const {
  return shared_->request.headers;
}

std::optional<std::string> ServiceConn::request_header(std::string_view name) const {
  return shared_->request.Header(name);
}

void ServiceConn::SendText(std::string_view data) {
  // Frames are encoded on the caller's thread, unmasked and with fin set; SendFrame lets a test
  // choose any opcode and fin.
  Send(*shared_, {Action::kBytes, EncodeFrame(kOpText, data, true)});
}
void ServiceConn::SendBinary(std::string_view data) {
  Send(*shared_, {Action::kBytes, EncodeFrame(kOpBinary, data, true)});
}
void ServiceConn::SendFrame(int opcode, std::string_view payload, bool fin) {
  Send(*shared_, {Action::kBytes, EncodeFrame(opcode, payload, fin)});
}
void ServiceConn::SendRaw(std::string_view bytes) {
  Send(*shared_, {Action::kBytes, std::string(bytes)});
}
// The code is not range-checked, so reserved or out-of-range codes go out as given, keeping their
// low 16 bits.
void ServiceConn::SendClose(int code, std::string_view reason) {
  Send(*shared_, {Action::kBytes, CloseFrame(code, reason)});
}
void ServiceConn::SendEmptyClose() {
  Send(*shared_, {Action::kBytes, CloseFrame(std::nullopt, {})});
}
void ServiceConn::SendPing(std::string_view data) {
  Send(*shared_, {Action::kBytes, EncodeFrame(kOpPing, data, true)});
}
// Both are queued behind earlier sends, so anything sent before them is written first.
void ServiceConn::Drop() { Send(*shared_, {Action::kDrop, {}}); }
void ServiceConn::Reset() { Send(*shared_, {Action::kReset, {}}); }
// Takes effect only when the service thread runs the posted step.
void ServiceConn::PauseReading() {
  Post(*shared_, [](detail::ServiceSession& s) { s.PauseReading(); });
}

std::optional<std::string> ServiceConn::NextMessage(std::chrono::milliseconds timeout) {
  return PopWithin(*shared_, &Shared::messages, timeout);
}

std::optional<ControlFrame> ServiceConn::NextControl(std::chrono::milliseconds timeout) {
  return PopWithin(*shared_, &Shared::controls, timeout);
}

// Returns a copy taken under the lock.
std::vector<Frame> ServiceConn::Frames() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->frames;
}

// Returns at once if the end is already recorded; this is also true after the service is
// destroyed.
bool ServiceConn::Closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout, [&] { return shared_->ended; });
}

// FakeTunnelService ---------------------------------------------------------

struct FakeTunnelService::Impl {
  explicit Impl(Options opts)
      : options(std::move(opts)),
        tls_context(ssl::context::tls_server),
        acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    if (options.tls) {
      auto issued = options.tls->Issue(options.tls_names);
      tls_context.use_certificate_chain(asio::buffer(issued.cert_pem));
      tls_context.use_private_key(asio::buffer(issued.key_pem), ssl::context::pem);
    }
  }

  // Gives each accepted socket its own Shared and session and counts it before the session starts;
  // the loop ends on an accept error.
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto shared = std::make_shared<ServiceConn::Shared>();
      // The callbacks capture `this` and run only on the service thread, which the destructor
      // joins before Impl goes.
      auto session = std::make_shared<detail::ServiceSession>(
          std::move(socket), tls_context, options.tls != nullptr, options.answer, shared,
          [this](const std::shared_ptr<ServiceConn::Shared>& upgraded) { Publish(upgraded); },
          [this](const ServiceConn::Shared& request) { return AnswerPlain(request); });
      shared->session = session;
      {
        std::lock_guard lock(mutex);
        // every holds every connection, upgraded or not, so the destructor can detach all of them.
        every.push_back(shared);
        ++accepted_count;
      }
      session->Start();
    }
  }

  // Copies the hook under the lock and calls it unlocked, so the hook may call service methods
  // that take the mutex. The connection is queued only after the hook returns, so Accept never
  // returns it while the hook is still running.
  void Publish(const std::shared_ptr<ServiceConn::Shared>& shared) {
    std::function<void(ServiceConn&)> hook;
    {
      std::lock_guard lock(mutex);
      hook = on_accept;
    }
    auto conn = std::make_shared<ServiceConn>(shared);
    if (hook) hook(*conn);
    {
      std::lock_guard lock(mutex);
      upgraded.push_back(std::move(conn));
    }
    changed.notify_all();
  }

  // The default reply is 404 "not found". The handler runs under the Impl mutex, so it must not
  // call service methods that lock it. A handler result of {200, "{}"} gives "HTTP/1.1 200 Answer"
  // with Content-Length: 2.
  std::string AnswerPlain(const ServiceConn::Shared& shared) {
    const RequestHead& request = shared.request;
    PlainResponse response{404, "not found"};
    {
      std::lock_guard lock(mutex);
      plain_requests.push_back({request.target, request.headers, std::chrono::steady_clock::now()});
      if (http_handler) response = http_handler(request.target);
    }
    changed.notify_all();
    return "HTTP/1.1 " + std::to_string(response.status) +
           " Answer\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n" + response.body;
  }

  Options options;
  ssl::context tls_context;  // outlives the io_context and the sessions in it
  asio::io_context io;
  tcp::acceptor acceptor;

  mutable std::mutex mutex;
  std::condition_variable changed;
  // The FIFO of upgraded connections that Accept takes from; accepted_count counts every TCP
  // connection.
  std::deque<std::shared_ptr<ServiceConn>> upgraded;
  std::vector<std::shared_ptr<ServiceConn::Shared>> every;
  std::size_t accepted_count = 0;
  std::function<void(ServiceConn&)> on_accept;
  HttpHandler http_handler;
  std::vector<PlainRequest> plain_requests;

  std::thread thread;
};

FakeTunnelService::FakeTunnelService() : FakeTunnelService(Options{}) {}

FakeTunnelService::FakeTunnelService(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  // The accept loop is spawned before the thread starts; since an accept is always pending,
  // io.run() returns only after stop().
  asio::co_spawn(impl_->io, impl_->AcceptLoop(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

FakeTunnelService::~FakeTunnelService() {
  // After stop and join, no handler runs, so the session links can be cleared from this thread.
  impl_->io.stop();
  impl_->thread.join();
  // Sessions go while the io_context still exists; handles that tests still hold
  // then find no session and do nothing.
  for (auto& shared : impl_->every) {
    // Declared before the lock so that the session is released after the lock is unlocked.
    std::shared_ptr<detail::ServiceSession> session;
    std::lock_guard lock(shared->mutex);
    session = std::move(shared->session);
    shared->ended = true;
  }
}

std::uint16_t FakeTunnelService::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeTunnelService::url(std::string_view host, std::string_view path) const {
  return std::string(impl_->options.tls ? "wss://" : "ws://") + std::string(host) + ":" +
         std::to_string(port()) + std::string(path);
}

// Each upgraded connection is returned once, in order of arrival.
std::shared_ptr<ServiceConn> FakeTunnelService::Accept(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, timeout, [&] { return !impl_->upgraded.empty(); })) {
    return nullptr;
  }
  auto conn = std::move(impl_->upgraded.front());
  impl_->upgraded.pop_front();
  return conn;
}

// Counts plain and kNothing connections as well as upgraded ones.
std::size_t FakeTunnelService::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted_count;
}

// Applies to connections published after this call.
void FakeTunnelService::SetOnAccept(std::function<void(ServiceConn&)> on_accept) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_accept = std::move(on_accept);
}

void FakeTunnelService::SetHttpHandler(HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->http_handler = std::move(handler);
}

std::vector<FakeTunnelService::PlainRequest> FakeTunnelService::PlainRequests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->plain_requests;
}

// Waits until at least `count` plain requests have been recorded since the start.
bool FakeTunnelService::WaitForPlainRequests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout,
                                 [&] { return impl_->plain_requests.size() >= count; });
}

}  // namespace vesperil::testing
