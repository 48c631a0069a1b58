// base/data_dir.cpp: choosing the data folder and finding the resource folder.
#include "base/data_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qv {

namespace fs = std::filesystem;

fs::path DATA_DIR;

namespace {

std::string _env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

fs::path _installed_resources() { return executable_dir().parent_path() / "share" / "quorvel"; }

}  // namespace

fs::path executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

bool packaged() {
    std::error_code ec;
    return fs::is_regular_file(_installed_resources() / "ui" / "index.html", ec);
}

fs::path choose_data_dir() {
    fs::path folder;
    bool ours = false;  // the installed program's own folder, not one the user named
    if (const std::string chosen = _env("QUORVEL_DATA_DIR"); !chosen.empty()) {
        folder = chosen;
    } else if (packaged()) {
        folder = installed_data_dir();
        ours = true;
    } else {
        return executable_dir();
    }
    // The folder holds the pairing key: only this account may look inside. A folder this
    // creates is made so; the installed program's own folder is tightened too, whoever made it.
    const bool created = fs::create_directories(folder);
    if (created || ours) {
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
    return folder;
}

fs::path installed_data_dir() {
    std::string base = _env("XDG_DATA_HOME");
    if (base.empty()) base = _env("HOME").empty() ? "." : _env("HOME") + "/.local/share";
    return fs::path(base) / "Ferrowl Wardeny";
}

fs::path _resource(std::string_view name) {
    const fs::path base = packaged() ? _installed_resources() : executable_dir() / "resources";
    return base / fs::path(name);
}

}  // namespace qv
