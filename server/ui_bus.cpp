// server/ui_bus.cpp: the event streams and the broadcast.
#include "server/ui_bus.hpp"

#include <vector>

#include "base/dbglog.hpp"
#include "base/text.hpp"

namespace qv::server {

std::mutex UI_LOCK;
std::set<std::shared_ptr<UiSub>> UI_SUBS;

namespace {

// Registers a stream's queue and removes it again when the last holder lets go: the stream's
// body when it ends, or the reply when its body never ran (a HEAD, a failed header write).
std::shared_ptr<UiSub> _subscribe() {
    auto sub = std::make_shared<UiSub>();
    std::shared_ptr<UiSub> held(sub.get(), [sub](UiSub*) mutable {
        const std::scoped_lock hold(UI_LOCK);
        UI_SUBS.erase(sub);
    });
    const std::scoped_lock hold(UI_LOCK);
    UI_SUBS.insert(sub);
    return held;
}

// Serves one stream until a write fails.
void _stream(UiSub& sub, const Call::Writer& write) {
    if (!write(": connected\n\n")) return;
    for (;;) {
        std::deque<std::string> ready;
        {
            std::unique_lock hold(sub.lock);
            sub.wake.wait_for(hold, UI_PING_EVERY, [&] { return !sub.queue.empty(); });
            ready.swap(sub.queue);
        }
        std::string out;
        if (ready.empty()) out = ": ping\n\n";
        for (const std::string& message : ready) {
            out += "data: ";
            out += message;
            out += "\n\n";
        }
        if (!write(out)) return;  // the page went away
    }
}

}  // namespace

int ui_broadcast(const Json& command) noexcept {
    std::string text;
    std::vector<std::shared_ptr<UiSub>> subs;
    try {
        text = json_text(command);
        const std::scoped_lock hold(UI_LOCK);
        subs.assign(UI_SUBS.begin(), UI_SUBS.end());
    } catch (...) {
        dbg("ui broadcast");
        return 0;
    }
    int reached = 0;
    for (const std::shared_ptr<UiSub>& sub : subs) {
        try {
            {
                const std::scoped_lock hold(sub->lock);
                sub->queue.push_back(text);
            }
            sub->wake.notify_one();
            ++reached;
        } catch (...) {
            dbg("ui queue");  // the other streams still get it
        }
    }
    return reached;
}

std::size_t ui_stream_count() {
    const std::scoped_lock hold(UI_LOCK);
    return UI_SUBS.size();
}

Response route_events(Call& call) {
    if (!call.loopback) return _status(call, http::status::forbidden);
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    std::shared_ptr<UiSub> sub = _subscribe();  // before the header leaves: no command is missed
    call.stream = [sub](const Call::Writer& write) { _stream(*sub, write); };
    return res;
}

Response route_ui_command(Call& call) {
    const Json command = {{"action", cut_chars(trim(call.q("action")), UI_ACTION_MAX_CHARS)},
                          {"card", cut_chars(trim(call.q("card")), UI_CARD_MAX_CHARS)}};
    return _json(call, Json{{"ok", 1}, {"delivered", ui_broadcast(command)}});
}

}  // namespace qv::server
