#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace vesperil::platform::detail {

// The short, lower-case text of a network failure, in the style users know from
// other command-line network tools: "connection refused", "EOF", "i/o timeout",
// "use of closed network connection" (an operation aborted because we shut the
// link), "no such host".
std::string NetErrorText(const boost::system::error_code& ec);

}  // namespace vesperil::platform::detail
