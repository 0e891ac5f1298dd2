#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vesperil {

// Fetches the version document at `updateCheckURL` once and, when it names a
// version other than `version`, prints where to get it. Silent on every failure.
boost::asio::awaitable<void> checkForUpdates(std::string updateCheckURL, std::string version);

}  // namespace vesperil
