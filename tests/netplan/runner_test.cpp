// The bounded tool runner against real programs.
#include <gtest/gtest.h>

#include <system_error>

#include "base/core/app_error.h"
#include "tests/support/error_of.h"
#include "netplan/tool_runner.h"

namespace mb::netplan {
namespace {

TEST(ToolRunner, CapsOutputAtExactlyOneMebibyte) {
  // 1024 * 1024 = 1048576 bytes are still accepted whole. One byte more is an error, not a
  // shortened result.
  ToolResult full = executeResult("/bin/sh", {"-c", "head -c 1048576 /dev/zero"});
  EXPECT_EQ(full.status, 0);
  EXPECT_EQ(full.output.size(), 1048576u);
  EXPECT_EQ(test::errorOf([] { executeResult("/bin/sh", {"-c", "head -c 1048577 /dev/zero"}); }),
            "A network utility returned excessive output.");
  // The cap holds for both streams together.
  EXPECT_EQ(test::errorOf([] { executeResult("/bin/sh", {"-c", "head -c 1048576 /dev/zero; echo x >&2"}); }),
            "A network utility returned excessive output.");
}

TEST(ToolRunner, RunsWithAFixedEnvironmentEmptyInputAndOneOutput) {
  ToolResult env = executeResult("/usr/bin/env", {});
  // Compared in full, so a variable inherited from the test's own environment would show up. The
  // fixed locale keeps tool messages in one language for parsing.
  EXPECT_EQ(env.output, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLANG=C\nLC_ALL=C\n");
  // cat ends at once only because its input is empty. An inherited terminal would keep it waiting.
  EXPECT_EQ(executeResult("/bin/cat", {}).output, "");
  ToolResult both = executeResult("/bin/sh", {"-c", "echo a; echo b >&2; exit 3"});
  EXPECT_EQ(both.status, 3);
  EXPECT_NE(both.output.find("a\n"), std::string::npos);
  EXPECT_NE(both.output.find("b\n"), std::string::npos);
  // Octal 377 is the byte 255, which cannot occur in UTF-8. The output is then given as empty
  // instead of as broken text.
  EXPECT_EQ(executeResult("/usr/bin/printf", {"ok\\377"}).output, "");
  EXPECT_EQ(execute("/bin/echo", {"hello"}), "hello\n");
  EXPECT_EQ(test::errorOf([] { execute("/bin/sh", {"-c", "echo fail; exit 2"}); }),
            "A network configuration command failed (exit 2).");
  // A program that cannot be started has no exit status, so this is an exception even from
  // executeResult(), which hands back a status of 3 above without throwing.
  EXPECT_THROW(executeResult("/nonexistent/tool", {}), std::system_error);
}

TEST(ToolRunner, TerminatesAHangingToolAfterFifteenSeconds) {
  // The sleep is longer than the limit, so the call returns only because the tool is terminated.
  // This makes the test itself take about fifteen seconds.
  ToolResult result = executeResult("/bin/sleep", {"30"});
  EXPECT_EQ(result.status, 15);
  EXPECT_EQ(test::errorOf([] { execute("/bin/sh", {"-c", "exit 15"}); }),
            "A network configuration command failed (exit 15).");
}

}  // namespace
}  // namespace mb::netplan
