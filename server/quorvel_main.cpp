// server/quorvel_main.cpp: the console program: `quorvel [--demo]`.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "server/cardela.hpp"

int main(int argc, char** argv) {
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
