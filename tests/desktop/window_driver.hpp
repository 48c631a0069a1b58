// tests/desktop/window_driver.hpp: the line-command driver of the desktop window, for the build of
// the desktop program that the window tests and the desktop benchmark start.
#pragma once

namespace qv::desktop {

// Makes the window, once shown, answer the commands it reads on standard input ("ctl ..." lines
// on standard output) and copy the page's console there. Call from main before desktop_main.
void install_window_driver();

}  // namespace qv::desktop
