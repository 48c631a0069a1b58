// server/quorvel_main.cpp: the console program: `quorvel [--demo]`.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "server/cardela.hpp"

namespace {

constexpr std::string_view SWITCHES[] = {"--demo"};

constexpr std::string_view USAGE =
    "Usage: quorvel [--demo]\n"
    "\n"
    "Runs the Quorvel server from a console; open http://localhost:1176 in a browser.\n"
    "\n"
    "  --demo    show animated fake gear; nothing on the network is contacted\n"
    "  --help    print this text\n"
    "\n"
    "Without --demo it finds and polls the wireless gear on the show network.\n";

}  // namespace

int main(int argc, char** argv) {
    // Before anything else: a mistyped switch must not start live mode and sweep the network.
    if (const std::optional<int> stop = qv::server::check_switches(argc, argv, SWITCHES, USAGE)) {
        return *stop;
    }
    bool demo = false;
    for (int i = 1; i < argc; ++i) demo = demo || std::string_view(argv[i]) == "--demo";
    int code = 1;
    try {
        qv::server::load_module();
        code = qv::server::main(demo);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "\n  Quorvel can't start: %s\n\n", e.what());
    }
    // Connection and worker threads end with the process, as they are: no static destructor
    // may run under a thread that is still serving.
    std::fflush(nullptr);
    std::_Exit(code);
}
