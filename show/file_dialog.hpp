// show/file_dialog.hpp: the native open and save dialog, run by the server process itself, and
// the documents folder it starts in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::show {

constexpr int FILE_DIALOG_TIMEOUT_S = 900;

enum class DialogKind { Save, Open };

struct DialogRequest {
    DialogKind kind = DialogKind::Save;
    std::string label = "show";                       // in the prompt: "Save show as"
    std::string filt = "Quorvel show (*.qvl)|*.qvl";  // a Windows-style filter
    std::string ext = "qvl";
    std::string default_name;         // proposed name for saving
    std::filesystem::path start_dir;  // created when missing
};

// Shows the dialog and returns the chosen path, or nothing when cancelled, timed out, when no
// dialog tool is available or when its answer is not one absolute path. For saving, a path without
// "." + ext (any case) gets it appended. Blocks the calling request thread while the dialog is open
// (at most 900 s).
std::optional<std::filesystem::path> native_file_dialog(const DialogRequest& request);

// Returns a command line that runs `argv` with its standard error discarded, so that only what
// the program prints on standard output is read (the dialog's warnings go to standard error).
std::vector<std::string> _stdout_only(const std::vector<std::string>& argv);

// Returns the path a dialog printed (one line; the line end dropped), or nothing when it printed
// nothing, more than one line or a path that is not absolute.
std::optional<std::filesystem::path> _chosen_path(std::string_view output);

// Returns the zenity command line for the request on this system.
std::vector<std::string> _zenity_argv(const DialogRequest& request);

// Returns `path` with "." + ext appended unless it already ends so (compared without case).
std::filesystem::path _with_ext(const std::filesystem::path& path, std::string_view ext);

// Returns the user's documents folder ("Documents" in the home folder here).
std::filesystem::path _documents_dir();

}  // namespace qv::show
