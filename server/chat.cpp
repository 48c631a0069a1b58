// server/chat.cpp: the chat routes.
#include "server/chat.hpp"

#include "base/clock.hpp"
#include "base/text.hpp"
#include "server/access.hpp"
#include "server/settings.hpp"

namespace qv::server {

namespace {

// Reads `since`: a whole number, anything else 0.
long long _since(std::string_view text) {
    text = trim(text);
    // A long long holds every 18-digit number, so the length cap means the sum below cannot
    // overflow.
    if (text.empty() || text.size() > 18) return 0;
    // A lone "-" ends at the next check. "-25" starts at index 1, builds 2, then 25, and returns
    // -25; "+5" gives 0.
    std::size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return 0;
    long long n = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        n = n * 10 + (text[i] - '0');
    }
    return text[0] == '-' ? -n : n;
}

}  // namespace

Response route_chat(Call& call) {
    if (!_paired(call.peer, call.q("k"))) return _status(call, http::status::forbidden);
    long long last = 0;
    // One call yields both the messages and `last`, so the two belong to the same read of the
    // store.
    const std::vector<ChatMessage> messages = chat_since(_since(call.q("since")), &last);
    return _json(call, Json{{"messages", chat_json(messages)}, {"last", last}});
}

Response route_chat_send(Call& call) {
    std::string name = call.q("from");
    if (trim(name).empty()) name = call.loopback ? host_label() : "Phone";
    // A message that is not added leaves `m` empty: the reply then has ok 0 and a null message.
    const std::optional<ChatMessage> m =
        chat_add(name, call.q("text"), call.loopback, call.peer, epoch_seconds());
    return _json(call, Json{{"ok", m ? 1 : 0},
                            {"message", m ? to_json(*m) : Json(nullptr)},
                            {"last", chat_last()}});
}

Response route_chat_clear(Call& call) {
    chat_clear();
    return _json(call, Json{{"ok", 1}, {"last", 0}});
}

}  // namespace qv::server
