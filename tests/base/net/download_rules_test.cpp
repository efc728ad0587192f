// What a fetch makes of a response's head: the status against whether it
// resumes, the range a resumed fetch gets, and the declared length.
#include <gtest/gtest.h>

#include <limits>

#include "base/net/download_rules.h"

namespace mb {
namespace {

using V = ResponseVerdict;

TEST(ResponseVerdict, ContinuesOnlyExactlyWhereThePartialFileStopsAndEndsAtTheExpectedSize) {
  constexpr std::int64_t kExpected = 1000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // An empty optional stands for a fetch that sent no range; 600 means that bytes 0 to 599 are
  // already there.
  const std::optional<std::int64_t> fresh;
  const std::optional<std::int64_t> at600 = 600;
  const std::string rest = "bytes 600-999/1000";
  struct Case {
    std::string name;
    // Filled in the order status, Content-Range and declared length, where -1 means that no length
    // was declared.
    ResponseHead head;
    std::optional<std::int64_t> resumedAt;
    V verdict;
  };
  // A declared length covers the body alone: at offset 600 a length of 400 makes up the expected
  // 1000, while 1000 would make 1600 and is a mismatch. 600 + kMax does not fit in 64 bits, yet
  // must come out as a mismatch too. A 206 whose range differs in start, end or total is
  // staleResume even if its length fits that range, as 399 fits 601-999. A 200 while resuming is
  // judged as the whole file, so 1000 passes and 400 does not.
  const Case cases[] = {
      {"the whole file", {200, std::nullopt, -1}, fresh, V::fromStart},
      {"the whole file, its length declared", {200, std::nullopt, 1000}, fresh, V::fromStart},
      {"a declared length one short", {200, std::nullopt, 999}, fresh, V::sizeMismatch},
      {"a declared length one over", {200, std::nullopt, 1001}, fresh, V::sizeMismatch},
      {"a declared length that would overflow", {200, std::nullopt, kMax}, fresh, V::sizeMismatch},
      {"a range nobody asked for", {206, "bytes 0-999/1000", 1000}, fresh, V::sizeMismatch},
      {"416 without a range asked for", {416, std::nullopt, -1}, fresh, V::failed},
      {"not found", {404, std::nullopt, -1}, fresh, V::failed},
      {"not modified", {304, std::nullopt, -1}, fresh, V::failed},
      {"the rest", {206, rest, 400}, at600, V::continues},
      {"the rest, no length declared", {206, rest, -1}, at600, V::continues},
      {"the rest, with the whole file's length", {206, rest, 1000}, at600, V::sizeMismatch},
      {"the rest, with a length that would overflow", {206, rest, kMax}, at600, V::sizeMismatch},
      {"a range from the first byte", {206, "bytes 0-999/1000", 1000}, at600, V::staleResume},
      {"a range one byte later", {206, "bytes 601-999/1000", 399}, at600, V::staleResume},
      {"a range that stops early", {206, "bytes 600-998/1000", 399}, at600, V::staleResume},
      {"a range of a larger file", {206, "bytes 600-999/2000", 400}, at600, V::staleResume},
      {"a range of an unknown length", {206, "bytes 600-999/*", 400}, at600, V::staleResume},
      {"a range without Content-Range", {206, std::nullopt, 400}, at600, V::staleResume},
      {"range not satisfiable", {416, std::nullopt, -1}, at600, V::staleResume},
      {"Range ignored", {200, std::nullopt, 1000}, at600, V::fromStart},
      {"Range ignored, the rest's length declared", {200, std::nullopt, 400}, at600, V::sizeMismatch},
      {"a server error while resuming", {500, std::nullopt, -1}, at600, V::failed},
  };
  for (const Case& c : cases) {
    // The row's name goes into the message because all rows fail on this same line.
    EXPECT_EQ(responseVerdict(c.head, c.resumedAt, kExpected), c.verdict) << c.name;
  }
}

}  // namespace
}  // namespace mb
