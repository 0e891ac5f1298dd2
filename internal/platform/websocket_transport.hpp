#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace vesperil::platform::detail {

// The byte stream under the WebSocket: a TCP socket, with TLS on top for wss. One
// type for both, so Beast's WebSocket code is instantiated once.
//
// It also changes two things Beast would otherwise do on its own:
// - Beast's client teardown waits for the server to end TCP (and for TLS, for its
//   close_notify) before a read reports the closure; a server that never does would
//   leave the reader hanging. Here teardown shuts the link at once, as most clients do.
// - Beast answers a close frame without a status code with code 1000, and one with
//   a code of 5000 or more (which RFC 6455 leaves undefined, so it may not be
//   received) by echoing that code. The first gets an empty close frame back (there
//   was no code to echo), the second 1002 (protocol error), as for any other code
//   that may not be received. See ReplaceNextCloseAnswer().
class Transport {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Socket = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<Socket&>;

  explicit Transport(executor_type executor) : socket_(std::move(executor)) {}
  Transport(Transport&&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  Socket& socket() noexcept { return socket_; }

  // Puts TLS over the connected socket; the handshake is the caller's.
  TlsStream& StartTls(boost::asio::ssl::context& context) { return tls_.emplace(socket_, context); }
  TlsStream* tls() noexcept { return tls_ ? &*tls_ : nullptr; }

  // Shuts the network link; pending operations complete with operation_aborted.
  void Shut() noexcept {
    boost::beast::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // The next close frame Beast sends (its answer to the peer's close frame) goes
  // out with `code` instead, or with no code at all.
  void ReplaceNextCloseAnswer(std::optional<std::uint16_t> code) noexcept {
    close_answer_ = code;
    replace_close_answer_ = true;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            socket_.async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (replace_close_answer_ && TakeCloseAnswer(b)) {
            WriteCloseAnswer(std::move(handler));
          } else if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            socket_.async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  // How Beast shuts the link when one of its own time-outs fires.
  friend void beast_close_socket(Transport& transport) { transport.Shut(); }

  // Beast's customisation point for ending the link after a closing handshake or a
  // failure: see the class comment.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type, Transport& transport, Handler&& handler) {
    transport.Shut();
    boost::asio::post(transport.get_executor(),
                      boost::beast::bind_front_handler(std::forward<Handler>(handler),
                                                       boost::beast::error_code{}));
  }

 private:
  // A masked close frame of Beast's with only a status code: FIN+close, mask bit
  // with length 2, four mask bytes, two masked code bytes. Its replacement keeps
  // the mask key.
  template <class ConstBuffers>
  bool TakeCloseAnswer(const ConstBuffers& buffers) {
    std::array<std::uint8_t, 8> frame;
    if (boost::asio::buffer_size(buffers) != frame.size()) return false;
    boost::asio::buffer_copy(boost::asio::buffer(frame), buffers);
    if (frame[0] != 0x88 || frame[1] != 0x82) return false;
    replace_close_answer_ = false;
    close_answer_frame_ = frame;
    if (close_answer_) {
      close_answer_frame_[6] = static_cast<std::uint8_t>((*close_answer_ >> 8) ^ frame[2]);
      close_answer_frame_[7] = static_cast<std::uint8_t>((*close_answer_ & 0xFF) ^ frame[3]);
      close_answer_size_ = 8;
    } else {
      close_answer_frame_[1] = 0x80;
      close_answer_size_ = 6;
    }
    return true;
  }

  // Writes the replacement and reports Beast's whole frame as written, so Beast's
  // own bookkeeping stays as it expects.
  template <class Handler>
  void WriteCloseAnswer(Handler handler) {
    auto done = [handler = std::move(handler)](boost::beast::error_code ec, std::size_t) mutable {
      std::move(handler)(ec, ec ? 0 : std::size_t{8});
    };
    auto bytes = boost::asio::buffer(close_answer_frame_.data(), close_answer_size_);
    if (tls_) {
      boost::asio::async_write(*tls_, bytes, std::move(done));
    } else {
      boost::asio::async_write(socket_, bytes, std::move(done));
    }
  }

  Socket socket_;
  std::optional<TlsStream> tls_;
  bool replace_close_answer_ = false;
  std::optional<std::uint16_t> close_answer_;
  std::array<std::uint8_t, 8> close_answer_frame_{};
  std::size_t close_answer_size_ = 0;
};

}  // namespace vesperil::platform::detail
