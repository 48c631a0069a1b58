// desktop/quorvel_desktop_main.cpp: the desktop program: `quorvel-desktop [--demo] [--test]`.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "desktop/launcher.hpp"
#include "server/cardela.hpp"

namespace {

constexpr std::string_view SWITCHES[] = {"--demo", "--test", "--allow-firewall"};

constexpr std::string_view USAGE =
    "Usage: quorvel-desktop [--demo] [--test] [--allow-firewall]\n"
    "\n"
    "Opens the Quorvel window, starting the server unless a copy already runs.\n"
    "\n"
    "  --demo            show animated fake gear; nothing on the network is contacted\n"
    "  --test            start the server, check that it answers, stop it and quit\n"
    "  --allow-firewall  add the firewall rule for port 1176 and quit\n"
    "  --help            print this text\n";

}  // namespace

int main(int argc, char** argv) {
    // Before anything else: a mistyped switch must not start live mode and sweep the network.
    if (const std::optional<int> stop = qv::server::check_switches(argc, argv, SWITCHES, USAGE)) {
        return *stop;
    }
    const int code = qv::desktop::desktop_main(argc, argv);
    // Worker, connection and web-view threads end with the process, as they are: nothing may
    // keep it open once the window is gone.
    std::fflush(nullptr);
    std::_Exit(code);
}
