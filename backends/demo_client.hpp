// backends/demo_client.hpp: the demo client, animated fake gear computed from the clock.
#pragma once

#include "backends/backend.hpp"

namespace qv::backends {

// Four fake units (AD4D, ULXD4Q, P10T, SLXD4) whose values follow time-driven formulas, so the
// cards, alerts and timeline can be shown without gear. Holds no state: safe from any thread.
class FakeClient final : public Backend {
public:
    // Does nothing: the demo computes its values on each call.
    void start_polling() override {}
    // Returns the demo status map at the current wall-clock time.
    StatusMap get_status() const override;
    // Returns the demo status map at `t` seconds since the epoch (fractional).
    StatusMap get_status_at(double t) const;
    // Always true: the demo pretends every unit flashes.
    bool identify(const std::string& ip, std::optional<int> channel) override;
};

}  // namespace qv::backends
