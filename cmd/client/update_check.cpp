/*
 * Fetches the version document once, reads its version, url and releaseDate string members, and
 * prints a notice when the published version differs from the running one. A failed request, any
 * status other than 200 or a body that does not decode ends the task without output.
 */
#include "cmd/client/update_check.hpp"

#include "internal/platform/http_client.hpp"
#include "internal/platform/log.hpp"
#include "internal/protocol/messages.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/core.h>

namespace vesperil {

boost::asio::awaitable<void> checkForUpdates(std::string updateCheckURL, std::string version) {
  platform::HttpClient http(co_await boost::asio::this_coro::executor,
                            platform::HttpClientOptions::ForUpdateCheck());
  platform::HttpRequest request;
  request.url = std::move(updateCheckURL);
  auto response = co_await http.Do(std::move(request));
  if (!response || response->status != 200) co_return;

  std::string published, url, releaseDate;
  const protocol::StringMember members[] = {
      {"version", &published}, {"url", &url}, {"releaseDate", &releaseDate}};
  if (!protocol::DecodeStringRecord(response->body, members)) co_return;
  // A plain string comparison, so any difference, older or newer, prints the notice.
  if (published == version) co_return;

  platform::Print(fmt::format("\n  New version available: {} (current: {})\n", published, version));
  platform::Print(fmt::format("  Update at: {}\n\n", url));
}

}  // namespace vesperil
