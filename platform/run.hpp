// platform/run.hpp: running an operating-system command with a time-out, without a shell.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qv::platform {

// What a finished command left behind.
struct RunResult {
    std::optional<int> exit_code;  // nothing when it was killed, timed out or could not start
    bool started = false;          // the program was found and started
    bool timed_out = false;
    std::string output;  // standard output and error together, at most 1 MiB
};

// Runs `argv[0]` (looked up on PATH) with the arguments exactly as given (never through a
// shell), waits at most `timeout` and kills it after that. Blocks the calling thread; never
// throws for the command's own failures.
RunResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace qv::platform
