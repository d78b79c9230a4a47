/*
 * Appends what each read brings until the end of the body, an error or the limit stops it, so a
 * failed result still holds the bytes gathered.
 */
#include "platform/io/read_all.hpp"

#include <array>

namespace platform {

boost::asio::awaitable<WholeBody> readAll(Body& body, std::size_t limit) {
  WholeBody whole;
  std::array<char, 8192> buffer;
  for (;;) {
    auto [n, err] = co_await body.read(buffer);
    // A read can bring bytes together with its error or end, so they are taken first.
    whole.bytes.append(buffer.data(), n);
    if (whole.bytes.size() > limit) {
      whole.tooLong = true;
      whole.error = Error("body longer than " + std::to_string(limit) + " bytes");
      co_return whole;
    }
    if (err.isEof()) co_return whole;
    if (err) {
      whole.error = err;
      co_return whole;
    }
  }
}

}  // namespace platform
