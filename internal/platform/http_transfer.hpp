#pragma once

// One exchange of the HTTP client: its curl easy handle, what it sends and what it
// has received so far. Internal to the HTTP client.

#include <boost/asio/any_completion_handler.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "internal/platform/http_client.hpp"
#include "internal/platform/http_curl.hpp"
#include "internal/platform/http_url.hpp"
#include "internal/platform/proxy.hpp"

namespace vesperil::platform::detail {

using HttpOutcome = Result<HttpResponse, HttpError>;
using HttpCompletion = boost::asio::any_completion_handler<void(HttpOutcome)>;

// The client's settings as every transfer applies them.
struct TransferConfig {
  HttpClientOptions options;
  std::string ca_file;  // options.ca_file, else SSL_CERT_FILE
  std::string ca_path;  // SSL_CERT_DIR
  std::optional<ProxyEnvironment> proxies;
  // The client opens and closes every socket curl uses, so that it can watch them.
  curl_opensocket_callback open_socket = nullptr;
  curl_closesocket_callback close_socket = nullptr;
  void* socket_owner = nullptr;
};

class Transfer {
 public:
  // Validates `request` and makes its easy handle; nothing is sent yet.
  static Result<std::unique_ptr<Transfer>, HttpError> Make(HttpRequest request,
                                                           const TransferConfig& config);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const noexcept { return easy_.get(); }
  // The clock starts when the transfer is handed to curl.
  void Start() { started_ = std::chrono::steady_clock::now(); }
  // The outcome for curl's final result code.
  HttpOutcome Finish(CURLcode code);

  // Who is waiting for the outcome. Emplaced, never assigned: Asio 1.81's move
  // assignment of any_completion_handler wraps the source instead of taking it.
  std::optional<HttpCompletion> completion;

 private:
  explicit Transfer(HttpRequest request);

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
  void HeaderLine(std::string_view line);

  HttpRequest request_;
  HttpResponse response_;
  std::chrono::milliseconds timeout_{0};
  std::chrono::steady_clock::time_point started_;
  std::optional<std::size_t> content_length_;  // of the answer being received
  bool reserved_ = false;
  bool informational_ = false;  // the answer being received is a 1xx one
  bool headers_done_ = false;   // a final answer's header block has ended
  char error_[CURL_ERROR_SIZE] = {};
  HeaderList header_list_;
  EasyHandle easy_;  // last: it goes first, while what it points at still lives
};

}  // namespace vesperil::platform::detail
