#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// The content type of a body judged from its first 512 bytes by the standard
// MIME-sniffing table; "text/plain; charset=utf-8" for other text and
// "application/octet-stream" for other binary data.
std::string sniffContentType(std::string_view data);

}  // namespace platform::http
