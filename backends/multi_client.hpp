// backends/multi_client.hpp: the live client: every backend of the show network behind one
// backend interface, and how it is built.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends/backend.hpp"

namespace qv::backends {

// The union of several backends: their status maps merged in backend order, operations routed
// to the backend that owns the address. A backend that fails is logged and skipped.
class MultiClient final : public Backend {
public:
    // Null entries are dropped.
    explicit MultiClient(std::vector<std::shared_ptr<Backend>> clients);

    void start_polling() override;
    void stop_polling() override;
    // The backends' maps in order; an address two backends report takes the later record at
    // the position of its first appearance.
    StatusMap get_status() const override;
    // Answered by the first backend whose status map holds `ip`; false when none does.
    bool identify(const std::string& ip, std::optional<int> channel) override;
    // Answered by the first backend that names channels and holds `ip`; false when none does.
    bool set_channel_name(const std::string& ip, std::string_view channel,
                          std::string_view name) override;
    bool offers_channel_names() const override { return true; }
    // Drops every offline device of every backend; returns how many.
    int purge_offline() override;

    // One health record per backend, in order: its own, or one made from its status map, or
    // {"name", "error"} when asking failed.
    std::vector<BackendHealth> backend_status() const;

    // Replaces the backend named `name` (stopping it), or removes it when `client` is null;
    // appends `client` when no backend has that name.
    void replace_backend(const std::string& name, std::shared_ptr<Backend> client);

private:
    std::vector<std::shared_ptr<Backend>> clients() const;

    mutable std::mutex lock_;
    // Guarded by lock_ (the list; each backend guards its own devices).
    std::vector<std::shared_ptr<Backend>> clients_;
};

// Returns the backend's name for the backend list: its health record's name when it offers
// one, else its class name without "Client".
std::string _bname(const Backend& backend);

// Returns the Shure address entries (separated by commas, blanks or both): SHURE_IPS, else
// the last "SHURE_IPS=" line of a ".env" file beside the program or in SHURE_DASHBOARD_DIR;
// nothing for automatic discovery. A configured list replaces the sweep.
std::optional<std::vector<std::string>> shure_ips_setting();

// Builds and starts the live client from the backends that exist (Shure today). Its
// remembered Shure list lives in `data_dir`.
std::shared_ptr<MultiClient> make_live_client(const std::filesystem::path& data_dir);

}  // namespace qv::backends
