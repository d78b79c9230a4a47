// Path cleaning: the result is clean, cleaning it again changes nothing, and
// it never holds "." or ".." segments or doubled slashes.

#include <cstdlib>
#include <string>

#include "platform/http/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view path(reinterpret_cast<const char*>(bytes), size);
  std::string clean = platform::http::cleanPath(path);
  if (clean.empty() || clean[0] != '/') std::abort();
  if (platform::http::cleanPath(clean) != clean) std::abort();
  if (clean.find("//") != std::string::npos || clean.find("/./") != std::string::npos ||
      clean.find("/../") != std::string::npos)
    std::abort();
  if (clean != "/" && (clean.ends_with("/.") || clean.ends_with("/.."))) std::abort();
  bool trailing = !path.empty() && path.back() == '/';
  if (clean != "/" && clean.ends_with('/') != trailing) std::abort();
  return 0;
}
