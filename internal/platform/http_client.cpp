#include "internal/platform/http_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <unordered_map>

#include "internal/platform/http_transfer.hpp"

namespace vesperil::platform {

namespace asio = boost::asio;
using detail::HttpCompletion;
using detail::HttpOutcome;
using detail::Transfer;

HttpClientOptions HttpClientOptions::ForHealthProbe() {
  HttpClientOptions options;
  options.proxy_from_environment = true;
  options.timeout = std::chrono::seconds(10);
  options.follow_redirects = true;
  options.offer_gzip = true;
  options.http2 = true;
  return options;
}

HttpClientOptions HttpClientOptions::ForUpdateCheck() {
  HttpClientOptions options;
  options.proxy_from_environment = true;
  options.timeout = std::chrono::seconds(5);
  options.follow_redirects = true;
  options.http2 = true;
  return options;
}

namespace {

// A descriptor curl uses, as the event loop watches it.
struct Socket {
  Socket(const asio::any_io_executor& ex, int curl_fd, int watched_fd, bool owned)
      : descriptor(ex, watched_fd), curl_fd(curl_fd), owned(owned) {}

  asio::posix::stream_descriptor descriptor;
  int curl_fd;  // the number curl knows it by
  // Opened by us for curl and closed when curl says so. Otherwise a duplicate of a
  // descriptor of curl's own (its resolver's wake-up pipe): watching a duplicate
  // stays safe when curl closes the original before telling us.
  bool owned;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool closed = false;
};

bool SameFile(int a, int b) {
  struct stat sa;
  struct stat sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

class HttpClient::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::any_io_executor executor, HttpClientOptions options)
      : executor_(std::move(executor)), timer_(executor_), multi_(detail::NewMultiHandle()) {
    // curl honours neither variable on its own; OpenSSL's tools and our WebSocket do.
    config_.ca_file = options.ca_file.empty() ? Env("SSL_CERT_FILE") : options.ca_file;
    config_.ca_path = Env("SSL_CERT_DIR");
    if (options.proxy_from_environment) config_.proxies = ProxyEnvironment::FromEnvironment();
    config_.open_socket = &Impl::OnOpenSocket;
    config_.close_socket = &Impl::OnCloseSocket;
    config_.socket_owner = this;
    config_.options = std::move(options);

    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
    if (config_.options.max_idle_connections > 0) {
      curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, config_.options.max_idle_connections);
    }
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void Start(HttpRequest request, HttpCompletion completion) {
    auto made = Transfer::Make(std::move(request), config_);
    if (!made) {
      Complete(std::move(completion), std::move(made).error());
      return;
    }
    std::unique_ptr<Transfer> transfer = std::move(made).value();
    transfer->completion.emplace(std::move(completion));
    transfer->Start();
    CURL* easy = transfer->easy();
    if (CURLMcode code = curl_multi_add_handle(multi_.get(), easy); code != CURLM_OK) {
      Complete(std::move(*transfer->completion), HttpError{detail::CurlMultiError(code), false});
      return;
    }
    transfers_.emplace(easy, std::move(transfer));
  }

  // Abandons what is in flight and lets curl close every connection while the
  // callbacks it makes on the way still find this object.
  void Shutdown() {
    shutting_down_ = true;
    for (auto& [easy, transfer] : transfers_) curl_multi_remove_handle(multi_.get(), easy);
    transfers_.clear();  // drops the completions: their callers never resume
    multi_.reset();
    for (auto& [fd, socket] : sockets_) Close(*socket);
    sockets_.clear();
    timer_.cancel();
  }

 private:
  void Complete(HttpCompletion completion, HttpOutcome outcome) {
    // Posted, never called from here: the caller may start its next exchange at
    // once, and curl forbids that from inside its own calls.
    asio::post(executor_, asio::append(std::move(completion), std::move(outcome)));
  }

  void Act(int fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_.get(), fd, events, &running);
    CollectFinished();
  }

  void CollectFinished() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      auto found = transfers_.find(easy);
      if (found == transfers_.end()) continue;
      std::unique_ptr<Transfer> transfer = std::move(found->second);
      transfers_.erase(found);
      curl_multi_remove_handle(multi_.get(), easy);
      HttpOutcome outcome = transfer->Finish(code);
      Complete(std::move(*transfer->completion), std::move(outcome));
    }
  }

  void Watch(const std::shared_ptr<Socket>& socket) {
    if ((socket->wanted & CURL_POLL_IN) && !socket->reading) {
      socket->reading = true;
      socket->descriptor.async_wait(
          asio::posix::descriptor_base::wait_read,
          [weak = weak_from_this(), socket](boost::system::error_code ec) {
            socket->reading = false;
            if (auto self = weak.lock(); self && !socket->closed) {
              self->Ready(socket, CURL_POLL_IN, CURL_CSELECT_IN, ec);
            }
          });
    }
    if ((socket->wanted & CURL_POLL_OUT) && !socket->writing) {
      socket->writing = true;
      socket->descriptor.async_wait(
          asio::posix::descriptor_base::wait_write,
          [weak = weak_from_this(), socket](boost::system::error_code ec) {
            socket->writing = false;
            if (auto self = weak.lock(); self && !socket->closed) {
              self->Ready(socket, CURL_POLL_OUT, CURL_CSELECT_OUT, ec);
            }
          });
    }
  }

  void Ready(const std::shared_ptr<Socket>& socket, int direction, int event,
             boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted || shutting_down_) return;
    // A wait that curl no longer wants ends here; it is armed again when it does.
    if ((socket->wanted & direction) == 0) return;
    Act(socket->curl_fd, ec ? CURL_CSELECT_ERR : event);
    if (!socket->closed) Watch(socket);
  }

  void Close(Socket& socket) {
    socket.closed = true;
    boost::system::error_code ignored;
    socket.descriptor.close(ignored);  // cancels the waits and closes the descriptor
  }

  void Drop(int fd) {
    if (auto found = sockets_.find(fd); found != sockets_.end()) {
      Close(*found->second);
      sockets_.erase(found);
    }
  }

  void SetWanted(int fd, int what) {
    auto found = sockets_.find(fd);
    if (found != sockets_.end() && !found->second->owned &&
        !SameFile(fd, found->second->descriptor.native_handle())) {
      Drop(fd);  // the number now names another file: a fresh duplicate is needed
      found = sockets_.end();
    }
    if (found == sockets_.end()) {
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return;
      try {
        found = sockets_.emplace(fd, std::make_shared<Socket>(executor_, fd, copy, false)).first;
      } catch (const std::exception&) {
        ::close(copy);
        return;
      }
    }
    found->second->wanted = what;
    Watch(found->second);
  }

  void Unwatch(int fd) {
    auto found = sockets_.find(fd);
    if (found == sockets_.end()) return;
    if (found->second->owned) {
      found->second->wanted = 0;  // curl closes it, or keeps it idle in its pool
    } else {
      Drop(fd);
    }
  }

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* impl = static_cast<Impl*>(self);
    if (what == CURL_POLL_REMOVE) {
      impl->Unwatch(fd);
    } else if (!impl->shutting_down_) {
      impl->SetWanted(fd, what);
    }
    return 0;
  }

  static int OnTimer(CURLM*, long timeout_ms, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (timeout_ms < 0 || impl->shutting_down_) {
      impl->timer_.cancel();
      return 0;
    }
    impl->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    impl->timer_.async_wait([weak = impl->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock(); self && !self->shutting_down_) {
        self->Act(CURL_SOCKET_TIMEOUT, 0);
      }
    });
    return 0;
  }

  static curl_socket_t OnOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* impl = static_cast<Impl*>(self);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // Descriptor numbers are reused: an entry under this number is stale.
    impl->Drop(fd);
    try {
      impl->sockets_.emplace(fd, std::make_shared<Socket>(impl->executor_, fd, fd, true));
    } catch (const std::exception&) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  static int OnCloseSocket(void* self, curl_socket_t fd) {
    auto* impl = static_cast<Impl*>(self);
    auto found = impl->sockets_.find(fd);
    if (found != impl->sockets_.end() && found->second->owned) {
      impl->Drop(fd);
    } else {
      ::close(fd);
    }
    return 0;
  }

  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  detail::TransferConfig config_;
  // Keyed by the descriptor number curl uses.
  std::unordered_map<int, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> transfers_;
  bool shutting_down_ = false;
  detail::MultiHandle multi_;  // last: its clean-up calls back into the members above
};

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

HttpClient::~HttpClient() { impl_->Shutdown(); }

asio::awaitable<Result<HttpResponse, HttpError>> HttpClient::Do(HttpRequest request) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpOutcome)>(
      [impl = impl_](auto handler, HttpRequest request) {
        impl->Start(std::move(request), HttpCompletion(std::move(handler)));
      },
      asio::use_awaitable, std::move(request));
}

}  // namespace vesperil::platform
