// tests/fakes/shure_sim.hpp: the Shure unit simulator (tests/sim/shure-sim) as a child process,
// driven through its control port. Only inside the isolated test network.
#pragma once

#include <sys/types.h>

#include <string>

namespace qv::fakes {

class ShureSim {
public:
    // Starts the simulator and waits until it is ready. Throws when it cannot start.
    ShureSim();
    ~ShureSim();  // "quit", then SIGKILL after a moment
    ShureSim(const ShureSim&) = delete;
    ShureSim& operator=(const ShureSim&) = delete;

    // Sends one control command and returns its answer line ("ok ..." or "err ...").
    std::string command(const std::string& line);

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;      // the simulator's standard output
    int control_fd_ = -1;  // the control connection
};

}  // namespace qv::fakes
