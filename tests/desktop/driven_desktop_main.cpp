// tests/desktop/driven_desktop_main.cpp: quorvel-desktop-driven, the desktop program with the
// window driver, for the window tests and the desktop benchmark. Never shipped.
#include <cstdio>
#include <cstdlib>

#include "desktop/launcher.hpp"
#include "tests/desktop/window_driver.hpp"

int main(int argc, char** argv) {
    qv::desktop::install_window_driver();
    const int code = qv::desktop::desktop_main(argc, argv);
    std::fflush(nullptr);
    std::_Exit(code);  // as quorvel-desktop ends
}
