#pragma once

// libcurl handles owned by RAII types, and the one place where curl's result
// codes become our errors. Internal to the HTTP client.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/error.hpp"

namespace vesperil::platform::detail {

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// A curl_slist that frees itself.
class HeaderList {
 public:
  // False when curl could not allocate the entry.
  bool Append(const std::string& line);
  curl_slist* get() const noexcept { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistDeleter> list_;
};

// Initialises libcurl once per process (thread-safe), then makes the handle.
EasyHandle NewEasyHandle();
MultiHandle NewMultiHandle();

// The product token curl would name itself by, "libcurl/<version>".
const std::string& DefaultUserAgent();

// What a failed transfer had reached when it ended.
enum class FailurePoint {
  kBeforeHeaders,         // the answer's headers had not arrived
  kBeforeHeadersTimeout,  // ... and the overall time-out ended it
  kReadingBody,           // the headers had arrived, the body had not
  kReadingBodyTimeout,    // ... and the overall time-out ended it
};

// A transfer's result code as our error: curl's detailed message when it left one
// in `detail`, its generic text otherwise, with the overall time-out named.
Error CurlError(CURLcode code, std::string_view detail, FailurePoint point);
// A multi-interface failure (adding a transfer).
Error CurlMultiError(CURLMcode code);

}  // namespace vesperil::platform::detail
