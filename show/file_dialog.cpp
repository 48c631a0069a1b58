// show/file_dialog.cpp: the native file dialog through zenity on this system.
#include "show/file_dialog.hpp"

#include <cstdlib>

#include "base/dbglog.hpp"
#include "base/text.hpp"
#include "platform/run.hpp"

namespace qv::show {

namespace fs = std::filesystem;

// With HOME unset or empty, this yields "./Documents", relative to the working directory of the
// process.
fs::path _documents_dir() {
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr && *home != '\0' ? home : ".") / "Documents";
}

fs::path _with_ext(const fs::path& path, std::string_view ext) {
    // The dot is part of the comparison: with ext "qvl", "Gig.QVL" stays as it is, while "myqvl"
    // becomes "myqvl.qvl".
    const std::string tail = "." + lower(ext);
    if (lower(path.string()).ends_with(tail)) return path;
    fs::path with = path;
    // Appends instead of replacing an extension, so "Gig.v2" becomes "Gig.v2.qvl" and keeps its
    // full name.
    with += "." + std::string(ext);
    return with;
}

std::vector<std::string> _zenity_argv(const DialogRequest& request) {
    const std::string filter = upper(request.ext) + " | *." + request.ext;
    std::vector<std::string> argv = {"zenity", "--file-selection", "--file-filter=" + filter};
    if (request.kind == DialogKind::Save) {
        const std::string name =
            request.default_name.empty() ? "Untitled." + request.ext : request.default_name;
        argv.push_back("--save");
        argv.push_back("--confirm-overwrite");
        argv.push_back("--title=Save " + request.label + " as");
        argv.push_back("--filename=" + (request.start_dir / name).string());
    } else {
        argv.push_back("--title=Open " + request.label);
        // The trailing slash makes zenity start inside the folder instead of preselecting it in
        // its parent.
        argv.push_back("--filename=" + request.start_dir.string() + "/");
    }
    return argv;
}

std::vector<std::string> _stdout_only(const std::vector<std::string>& argv) {
    // The arguments reach the program as positional parameters: the shell never reads them.
    std::vector<std::string> wrapped = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null"};
    // The first element of argv lands in $0 and the rest in "$@"; exec then replaces the shell, so
    // the exit code read later is the program's own.
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

std::optional<fs::path> _chosen_path(std::string_view output) {
    // Only line ends are stripped, because trailing spaces can belong to a file name.
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
        output.remove_suffix(1);
    }
    if (output.empty() || output.find('\n') != std::string_view::npos) return std::nullopt;
    fs::path path(output);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::optional<fs::path> native_file_dialog(const DialogRequest& request) {
    try {
        std::error_code ec;
        // A failure here lands in ec and is not checked, so the dialog is still tried.
        fs::create_directories(request.start_dir, ec);
        const platform::RunResult result = platform::run_command(
            _stdout_only(_zenity_argv(request)), std::chrono::seconds(FILE_DIALOG_TIMEOUT_S));
        if (!result.exit_code || *result.exit_code != 0) return std::nullopt;  // cancel or none
        const std::optional<fs::path> path = _chosen_path(result.output);
        if (!path) return std::nullopt;
        return request.kind == DialogKind::Save ? _with_ext(*path, request.ext) : *path;
    } catch (...) {
        // An exception ends like a cancel for the caller; only the debug log tells them apart.
        dbg("file dialog");
        return std::nullopt;
    }
}

}  // namespace qv::show
