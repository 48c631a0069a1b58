// backends/multi_client.cpp: the aggregate client and the live client's construction.
#include "backends/multi_client.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "backends/shure/shure_client.hpp"
#include "base/data_dir.hpp"
#include "base/dbglog.hpp"
#include "base/text.hpp"

namespace qv::backends {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t HEALTH_ERROR_MAX_CHARS = 80;

// Rethrows the exception being handled to learn its type, so it may be called only from inside a
// catch block; with no exception in flight, the bare throw would end the program.
std::string _error_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        // The text is repaired before it is cut, so the limit is applied to valid UTF-8.
        return cut_chars(utf8_fix(e.what()), HEALTH_ERROR_MAX_CHARS);
    } catch (...) {
        return "unknown failure";
    }
}

// Returns the value of the last "SHURE_IPS=" line of `file`, or nothing.
std::optional<std::string> _env_file_value(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::optional<std::string> value;
    std::string line;
    // Each match overwrites the one before, which is how the last line wins. Lines are trimmed
    // first, so an indented entry counts, while one starting with "#" or "export" does not match.
    // "SHURE_IPS=" with nothing after it gives an empty string, not nothing.
    while (std::getline(in, line)) {
        const std::string_view text = trim(line);
        if (text.starts_with("SHURE_IPS=")) value = std::string(text.substr(10));
    }
    return value;
}

}  // namespace

MultiClient::MultiClient(std::vector<std::shared_ptr<Backend>> clients) {
    // Dropping nulls here lets the other methods call through each pointer without a check.
    for (auto& client : clients) {
        if (client) clients_.push_back(std::move(client));
    }
}

std::vector<std::shared_ptr<Backend>> MultiClient::clients() const {
    // Callers loop over this copy, so a slow backend never holds lock_, and the shared pointers
    // keep a backend alive through the loop even if replace_backend removes it meanwhile.
    const std::scoped_lock hold(lock_);
    return clients_;
}

void MultiClient::start_polling() {
    for (const auto& client : clients()) {
        try {
            client->start_polling();
        } catch (const std::exception& e) {
            std::printf("[MultiClient] backend start_polling failed: %s\n", e.what());
            std::fflush(stdout);
        }
    }
}

void MultiClient::stop_polling() {
    for (const auto& client : clients()) {
        try {
            client->stop_polling();
        } catch (...) {
            dbg("stop_polling");
        }
    }
}

StatusMap MultiClient::get_status() const {
    StatusMap merged;
    for (const auto& client : clients()) {
        try {
            for (Device& device : client->get_status()) {
                // If the first backend reports addresses A and B and the second B and C, the
                // result is A, B, C, with B's record from the second.
                if (Device* known = find_device(merged, device.ip)) {
                    *known = std::move(device);
                } else {
                    merged.push_back(std::move(device));
                }
            }
        } catch (...) {
            dbg("get_status");
        }
    }
    return merged;
}

bool MultiClient::identify(const std::string& ip, std::optional<int> channel) {
    for (const auto& client : clients()) {
        try {
            // Ownership is looked up anew on each call. The owner's answer is final, even when it
            // is false; only an exception lets the search go on to the next backend.
            if (find_device(client->get_status(), ip)) return client->identify(ip, channel);
        } catch (...) {
            dbg("identify");
        }
    }
    return false;
}

bool MultiClient::set_channel_name(const std::string& ip, std::string_view channel,
                                   std::string_view name) {
    for (const auto& client : clients()) {
        try {
            if (client->offers_channel_names() && find_device(client->get_status(), ip)) {
                return client->set_channel_name(ip, channel, name);
            }
        } catch (...) {
            dbg("set_channel_name");
        }
    }
    return false;
}

int MultiClient::purge_offline() {
    int removed = 0;
    for (const auto& client : clients()) {
        try {
            removed += client->purge_offline();
        } catch (...) {
            dbg("purge");
        }
    }
    return removed;
}

std::string _bname(const Backend& backend) {
    try {
        if (const std::optional<BackendHealth> health = backend.status()) {
            if (!health->name.empty()) return health->name;
        }
    } catch (...) {
        dbg("backend name");
    }
    return backend.backend_name();
}

std::vector<BackendHealth> MultiClient::backend_status() const {
    std::vector<BackendHealth> records;
    for (const auto& client : clients()) {
        // Fetched before the try block, so that the record made in the catch block below still
        // carries a name.
        const std::string name = _bname(*client);
        try {
            if (std::optional<BackendHealth> health = client->status()) {
                if (health->name.empty()) health->name = name;
                records.push_back(std::move(*health));
                continue;
            }
            // A backend without a health record of its own is described by the size of its status
            // map, which serves as both figures: three listed devices give 3 connected of 3.
            const int devices = static_cast<int>(client->get_status().size());
            records.push_back(BackendHealth{
                .name = name, .configured = true, .connected = devices, .devices = devices});
        } catch (...) {
            records.push_back(BackendHealth{.name = name, .error = _error_text()});
        }
    }
    return records;
}

void MultiClient::replace_backend(const std::string& name, std::shared_ptr<Backend> client) {
    std::shared_ptr<Backend> old;
    {
        const std::scoped_lock hold(lock_);
        // _bname calls into each backend while lock_ is held, so a backend's status() must not
        // call back into this object: the mutex is not recursive.
        const auto it = std::find_if(clients_.begin(), clients_.end(),
                                     [&name](const auto& c) { return _bname(*c) == name; });
        if (it == clients_.end()) {
            // Nothing here starts the new client's polling; that is left to the caller.
            if (client) clients_.push_back(std::move(client));
            return;
        }
        // The replacement takes the old one's place in the list, which keeps the merge order and
        // the lookup order unchanged.
        old = *it;
        if (client) {
            *it = std::move(client);
        } else {
            clients_.erase(it);
        }
    }
    // Stopped after lock_ is released, because stopping can wait for threads and the list must
    // stay usable meanwhile.
    try {
        old->stop_polling();
    } catch (...) {
        dbg("replace_backend");
    }
}

std::optional<std::vector<std::string>> shure_ips_setting() {
    std::optional<std::string> value;
    // An empty variable counts as unset and leads on to the files. One holding only blanks counts
    // as set, so no file is read and the result is nothing.
    if (const char* env = std::getenv("SHURE_IPS"); env != nullptr && *env != '\0') {
        value = env;
    } else {
        const char* dashboard = std::getenv("SHURE_DASHBOARD_DIR");
        const fs::path folders[] = {executable_dir(), dashboard != nullptr && *dashboard != '\0'
                                                          ? fs::path(dashboard)
                                                          : executable_dir()};
        for (const fs::path& folder : folders) {
            value = _env_file_value(folder / ".env");
            // The first folder whose file has the line ends the search, even when its value is
            // empty.
            if (value) break;
        }
    }
    if (!value || trim(*value).empty()) return std::nullopt;
    // Entries are separated by commas, blanks or both.
    std::vector<std::string> entries;
    std::string entry;
    for (const char c : *value) {
        if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
            if (!entry.empty()) entries.push_back(std::move(entry));
            // A moved-from string has no guaranteed content, so it is cleared before the next
            // entry is collected.
            entry.clear();
        } else {
            entry += c;
        }
    }
    if (!entry.empty()) entries.push_back(std::move(entry));
    return entries;
}

std::shared_ptr<MultiClient> make_live_client(const fs::path& data_dir) {
    std::vector<std::shared_ptr<Backend>> clients;
    clients.push_back(
        std::make_shared<shure::ShureClient>(shure_ips_setting(), data_dir / "devices_cache.json"));
    auto live = std::make_shared<MultiClient>(std::move(clients));
    live->start_polling();
    return live;
}

}  // namespace qv::backends
