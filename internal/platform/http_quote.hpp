#pragma once

#include <string>
#include <string_view>

namespace vesperil::platform {

// `text` in double quotes the way Go's %q writes it, so that error texts quoting
// a URL, a method or a header name stay on one line and show control bytes:
// `"` and `\` are escaped, \a \b \f \n \r \t \v by name, other control bytes and
// bytes that are not valid UTF-8 as \xNN. Valid UTF-8 sequences pass unchanged.
std::string Quote(std::string_view text);

}  // namespace vesperil::platform
