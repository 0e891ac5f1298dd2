/*
 * Wraps the libcurl calls the HTTP client shares: initialising curl before any handle or version
 * query, naming the user agent curl would announce, and turning easy and multi result codes into
 * Error values. Easy codes are also kept as a std::error_code in the "curl" category, so callers
 * can compare them.
 */
#include "internal/platform/http_curl.hpp"

#include "internal/platform/http_client.hpp"

namespace vesperil::platform::detail {
namespace {

void GlobalInit() {
  // curl_global_init is not thread-safe; a function-local static is.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)result;
}

class CurlCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "curl"; }
  std::string message(int code) const override {
    return curl_easy_strerror(static_cast<CURLcode>(code));
  }
};

}  // namespace

bool HeaderList::Append(const std::string& line) {
  curl_slist* grown = curl_slist_append(list_.get(), line.c_str());
  // On failure the existing list stays owned and unchanged, so the entries already appended are
  // still freed.
  if (grown == nullptr) return false;
  (void)list_.release();  // curl_slist_append returns the same head, now one longer
  list_.reset(grown);
  return true;
}

EasyHandle NewEasyHandle() {
  GlobalInit();
  return EasyHandle(curl_easy_init());
}

MultiHandle NewMultiHandle() {
  GlobalInit();
  return MultiHandle(curl_multi_init());
}

const std::string& DefaultUserAgent() {
  static const std::string agent = [] {
    GlobalInit();
    return std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  }();
  return agent;
}

Error CurlError(CURLcode code, std::string_view detail, FailurePoint point) {
  // Example: a time-out after the headers had arrived, with no detail left by curl, gives curl's
  // generic text for that code followed by " (client time-out exceeded while reading body)".
  std::string text = detail.empty() ? curl_easy_strerror(code) : std::string(detail);
  switch (point) {
    case FailurePoint::kBeforeHeadersTimeout:
      text += " (client time-out exceeded while awaiting headers)";
      break;
    case FailurePoint::kReadingBodyTimeout:
      text += " (client time-out exceeded while reading body)";
      break;
    case FailurePoint::kBeforeHeaders:
    case FailurePoint::kReadingBody:
      break;
  }
  return Error(std::move(text), std::error_code(code, platform::CurlErrorCategory()));
}

Error CurlMultiError(CURLMcode code) { return Error(curl_multi_strerror(code)); }

}  // namespace vesperil::platform::detail

namespace vesperil::platform {

const std::error_category& CurlErrorCategory() {
  static const detail::CurlCategoryImpl category;
  return category;
}

}  // namespace vesperil::platform
