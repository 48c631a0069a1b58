// base/data_dir.hpp: the data folder (every persisted file) and the resource folder (files
// shipped beside the program).
#pragma once

#include <filesystem>
#include <string_view>

namespace qv {

// The data folder, chosen once at start by choose_data_dir (empty before).
extern std::filesystem::path DATA_DIR;

// Returns the folder of the running executable.
std::filesystem::path executable_dir();

// True when the program runs installed (its resources under <prefix>/share/quorvel) rather than
// from a build tree.
bool packaged();

// Returns the data folder and creates it when missing: QUORVEL_DATA_DIR when set and not
// empty; else, installed, "$XDG_DATA_HOME/Ferrowl Wardeny" (default
// "~/.local/share/Ferrowl Wardeny"); else the executable's folder. A folder it creates, and
// the installed program's own folder, are readable by this account only (0700). Throws when
// the folder cannot be created.
std::filesystem::path choose_data_dir();

// Returns the installed program's data folder, "$XDG_DATA_HOME/Ferrowl Wardeny" (default
// "~/.local/share/Ferrowl Wardeny"), without creating it.
std::filesystem::path installed_data_dir();

// Returns the full path of a file shipped beside the program ("ui/index.html").
std::filesystem::path _resource(std::string_view name);

}  // namespace qv
