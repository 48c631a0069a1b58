// tests/platform/run_test.cpp: commands run without a shell, with their output and a time-out.
#include "platform/run.hpp"

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

using std::chrono::milliseconds;

TEST(RunCommand, PassesArgumentsAsTheyAreAndCapturesOutput) {
    // A shell would end the command at the semicolon and expand $HOME; both arrive unchanged.
    const RunResult result =
        run_command({"printf", "%s|%s", "a b; echo injected", "$HOME"}, milliseconds(5000));
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "a b; echo injected|$HOME");

    EXPECT_EQ(run_command({"sh", "-c", "echo oops >&2; exit 3"}, milliseconds(5000)).exit_code, 3);
}

TEST(RunCommand, MissingProgramAndTimeOut) {
    const RunResult missing = run_command({"quorvel-no-such-tool"}, milliseconds(1000));
    EXPECT_FALSE(missing.started);
    // No exit code at all, so a missing program can be told from one that ran and failed.
    EXPECT_EQ(missing.exit_code, std::nullopt);

    const auto before = std::chrono::steady_clock::now();
    // The program would run for 30 s, so returning within 10 s shows that the time-out of 200 ms
    // ended the wait.
    const RunResult slow = run_command({"sleep", "30"}, milliseconds(200));
    EXPECT_TRUE(slow.timed_out);
    EXPECT_EQ(slow.exit_code, std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10)) << "killed";
}

}  // namespace
}  // namespace qv::platform
