#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.hpp"

namespace vesperil::platform {

// True for a non-empty run of RFC 7230 token characters (methods, header names).
bool IsHttpToken(std::string_view text);

// The canonical form of a header name: the first letter and every letter after a
// hyphen upper case, all other letters lower case ("content-type" becomes
// "Content-Type"). A name holding a character that header names do not allow is
// returned unchanged, so that it still fails validation as written.
std::string CanonicalHeaderKey(std::string_view name);

// Fails with `invalid method "GE T"` unless `method` is a token.
Result<void> ValidateMethod(std::string_view method);

// Fails with `invalid header field name "X Y"` for a name that is not a token, or
// with `invalid header field value for "X-Y"` for a value holding a control byte
// other than tab (a line break would smuggle in a header of its own).
Result<void> ValidateHeader(std::string_view name, std::string_view value);

}  // namespace vesperil::platform
