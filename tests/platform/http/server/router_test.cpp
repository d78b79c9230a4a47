/*
 * Checks that cleanPath turns a request path into a rooted one without empty, dot or dot-dot
 * segments. A slash at the end stays, reduced to one, while a final dot segment leaves none:
 * /a/b/.. gives /a.
 */
#include <gtest/gtest.h>

#include "platform/http/server.hpp"

using platform::http::cleanPath;

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/stream", "/stream"},
      {"//stream", "/stream"},
      {"/./stream", "/stream"},
      {"/a/../stream", "/stream"},
      {"/../stream", "/stream"},
      {"/stream/", "/stream/"},
      {"/stream//", "/stream/"},
      {"/stream/.", "/stream"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"stream", "/stream"},
      {"/a//b///c", "/a/b/c"},
      {"/..", "/"},
      {"/...", "/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << "path " << c.in;
}
