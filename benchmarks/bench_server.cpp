// benchmarks/bench_server.cpp: the real server in demo mode for load and memory figures:
// `quorvel-bench-server [--rig]`; with --rig the demo client is the 256-channel rig.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>

#include "benchmarks/rig.hpp"
#include "server/cardela.hpp"

int main(int argc, char** argv) {
    bool rig = false;
    for (int i = 1; i < argc; ++i) rig = rig || std::string_view(argv[i]) == "--rig";
    int code = 1;
    try {
        qv::server::load_module();
        if (rig) qv::server::DEMO_CLIENT = std::make_shared<qv::bench::RigClient>();
        code = qv::server::main(/*demo=*/true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "\n  quorvel-bench-server can't start: %s\n\n", e.what());
    }
    // As in the product: threads still serving end with the process, no static destructor runs.
    std::fflush(nullptr);
    std::_Exit(code);
}
