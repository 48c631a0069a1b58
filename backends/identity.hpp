// backends/identity.hpp: a device's stable identity, so that a unit that changes its IP
// address keeps its card names, colours and photos.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/backend.hpp"

namespace qv::backends {

// Returns the device's identity: "cid:" + component ID, "sn:" + serial, "mac:" + MAC (for a
// device on one of this computer's /24s), "did:" + a device ID that is not generic; nothing
// when none applies (the device then stays keyed by its address).
std::optional<std::string> _device_uid(const Device& device);

// Returns the MAC of `ip` from this computer's neighbour table, lower case with ":" and
// two-digit groups, or nothing (a routed address, broadcast or zero MACs, no entry). Cached
// 30 s per address.
std::optional<std::string> _device_mac(std::string_view ip);

// Returns the first MAC-shaped text (six groups of one or two hex digits, ":" or "-") of a
// neighbour-table text, normalised; nothing for none, broadcast or all zeros.
std::optional<std::string> _mac_from_text(std::string_view text);

// True when the device record or any of its cards says online.
bool _dev_online(const Device& device);

// Follows every online device whose channels are known and whose identity is unique in
// `status` to its current address: when it was last seen elsewhere, moves the per-card
// annotations and photos of each of its channels there, and remembers the new address
// ("identity.json"). A device listed offline with the same identity counts as a twin unless it
// sits at the remembered address (the unit's own old record); an identity once seen on two
// online devices is remembered as shared and never moved again. Demo devices take no part.
// Never waits for the store lock: a change found while it is taken is made by a later poll.
// Never throws.
void reconcile_identity(const StatusMap& status);

// Moves the per-card annotations and photos from each old card address to its new one. All
// old addresses are emptied before any new one is written, so swaps and chains resolve.
// Takes the store lock.
void _migrate_batch(const std::vector<std::pair<std::string, std::string>>& moves);

// Forgets the identity memory held in memory (tests).
void forget_identity_for_test();

}  // namespace qv::backends
