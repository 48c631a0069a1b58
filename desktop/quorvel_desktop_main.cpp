// desktop/quorvel_desktop_main.cpp: the desktop program: `quorvel-desktop [--demo] [--test]`.
#include <cstdio>
#include <cstdlib>

#include "desktop/launcher.hpp"

int main(int argc, char** argv) {
    const int code = qv::desktop::desktop_main(argc, argv);
    // Worker, connection and web-view threads end with the process, as they are: nothing may
    // keep it open once the window is gone.
    std::fflush(nullptr);
    std::_Exit(code);
}
