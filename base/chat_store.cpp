// base/chat_store.cpp: the chat message list and "chat.json".
#include "base/chat_store.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "base/changes.hpp"
#include "base/clock.hpp"
#include "base/dbglog.hpp"
#include "base/stores.hpp"
#include "base/text.hpp"

namespace qv {

// Keeps the chat in memory, numbers and rate-limits new messages, and writes the list to disk.
// Texts and names from a sender and from a stored list pass through the same cleaning, and both
// paths apply the same cap. A writer takes STORE_LOCK first and CHAT_LOCK inside it; keep that
// order, since the reverse could deadlock. Each change of the list also updates CHAT_LAST, so the
// newest id can be read without a lock.
std::vector<ChatMessage> CHAT;
std::atomic<long long> CHAT_REV{0};

namespace {

// Readers of CHAT take CHAT_LOCK alone, so that a poll never waits for a long store operation
// (a show being saved holds STORE_LOCK); writers hold STORE_LOCK for their whole change and
// CHAT_LOCK only while they change the list.
std::mutex CHAT_LOCK;
// Id of the newest message, 0 when the list is empty; stored under CHAT_LOCK together with the
// change to CHAT, so a reader holding that lock sees the two agree.
std::atomic<long long> CHAT_LAST{0};

// Replaces the list. Call under STORE_LOCK.
void _set_chat(std::vector<ChatMessage> messages) {
    const std::scoped_lock hold(CHAT_LOCK);
    CHAT = std::move(messages);
    CHAT_LAST.store(CHAT.empty() ? 0 : CHAT.back().id);
}

// Sender address -> times of its recent messages. Guarded by STORE_LOCK.
std::map<std::string, std::deque<double>, std::less<>> _CHAT_RATE;

// Keeps the newest CHAT_MAX messages.
void _cap(std::vector<ChatMessage>& messages) {
    // With 503 messages the first 3 are erased; the newest stays at the back, which the numbering
    // in chat_add relies on.
    if (messages.size() > CHAT_MAX) {
        messages.erase(messages.begin(),
                       messages.begin() + static_cast<long>(messages.size() - CHAT_MAX));
    }
}

// Marks the change for the autosave and the show's unsaved flag (not the static revision).
void _chat_changed() {
    CHAT_REV.fetch_add(1);
    _mark_dirty();
}

// Returns true when `address` may send now, and records the message time; forgets idle
// addresses. Call under STORE_LOCK.
bool _rate_ok(const std::string& address, double now) {
    bool ok = true;
    {
        std::deque<double>& times = _CHAT_RATE[address];
        while (!times.empty() && now - times.front() >= CHAT_RATE_WINDOW_S) times.pop_front();
        // A refused attempt is not recorded, so it does not lengthen the wait: after ten messages
        // at second 0, a try at second 9 is refused and one at second 10 passes, because the loop
        // above has dropped all ten times.
        if (static_cast<int>(times.size()) >= CHAT_RATE_MAX) {
            ok = false;
        } else {
            times.push_back(now);
        }
    }
    for (auto it = _CHAT_RATE.begin(); it != _CHAT_RATE.end();) {
        // After this pass the map holds the caller's address and those whose last accepted message
        // is at most 60 s old, which keeps it from growing with every address ever seen.
        const bool idle = it->second.empty() || now - it->second.back() > CHAT_RATE_FORGET_S;
        if (it->first != address && idle) {
            it = _CHAT_RATE.erase(it);
        } else {
            ++it;
        }
    }
    return ok;
}

std::string _clean_text(std::string_view text) {
    // Trimming comes before the cut, so surrounding blanks do not count towards the 500
    // characters.
    return cut_chars(trim(utf8_fix(text)), CHAT_TEXT_MAX_CHARS);
}

}  // namespace

Json to_json(const ChatMessage& message) {
    return Json{{"id", message.id},
                {"ts", message.ts},
                {"from", message.from},
                {"host", message.host},
                {"text", message.text}};
}

Json chat_json(const std::vector<ChatMessage>& messages) {
    Json list = Json::array();
    for (const ChatMessage& m : messages) list.push_back(to_json(m));
    return list;
}

std::string _chat_name(std::string_view name) { return keep_name_chars(name, CHAT_NAME_MAX_CHARS); }

std::vector<ChatMessage> _chat_norm(const Json& items, double now) {
    std::vector<ChatMessage> out;
    if (!items.is_array()) return out;
    for (const Json& item : items) {
        if (!item.is_object()) continue;
        const auto text = item.find("text");
        if (text == item.end() || !text->is_string()) continue;
        ChatMessage m;
        m.text = _clean_text(text->get<std::string>());
        if (m.text.empty()) continue;
        const auto ts = item.find("ts");
        m.ts = ts != item.end() && is_number(*ts) ? ts->get<double>() : now;
        const auto from = item.find("from");
        m.from = from != item.end() && from->is_string() ? _chat_name(from->get<std::string>())
                                                         : std::string();
        if (m.from.empty()) m.from = "?";
        const auto host = item.find("host");
        if (host != item.end()) {
            // Accepts true or a non-zero number such as 1; a string, even "true", gives false.
            m.host = host->is_boolean() ? host->get<bool>()
                                        : is_number(*host) && host->get<double>() != 0.0;
        }
        out.push_back(std::move(m));
    }
    _cap(out);
    // Numbered after the cap, so a stored list of 503 usable messages ends up with ids 1 to 500
    // and not 4 to 503.
    for (std::size_t i = 0; i < out.size(); ++i) out[i].id = static_cast<long long>(i) + 1;
    return out;
}

void load_chat() {
    try {
        const std::optional<Json> stored = read_store(store_path("chat.json"));
        std::vector<ChatMessage> messages =
            stored ? _chat_norm(*stored, epoch_seconds()) : std::vector<ChatMessage>();
        const std::scoped_lock hold(STORE_LOCK);
        _set_chat(std::move(messages));
    } catch (...) {
        dbg("chat load");
    }
}

void save_chat() {
    // chat_add, chat_clear and chat_replace call this with STORE_LOCK already held, so that mutex
    // has to be a recursive one.
    const std::scoped_lock hold(STORE_LOCK);
    Json messages;
    {
        // Held only while the list is converted; the disk write below runs without it, so readers
        // do not wait for the file.
        const std::scoped_lock read(CHAT_LOCK);
        messages = chat_json(CHAT);
    }
    write_store(store_path("chat.json"), messages);
}

std::optional<ChatMessage> chat_add(std::string_view name, std::string_view text, bool host,
                                    const std::string& address, double now) {
    const std::scoped_lock hold(STORE_LOCK);
    ChatMessage m;
    m.text = _clean_text(text);
    if (m.text.empty()) return std::nullopt;
    // Comes after the empty-text check, so a blank message uses up none of the address's ten.
    if (!_rate_ok(address, now)) return std::nullopt;
    m.from = _chat_name(name);
    if (m.from.empty()) m.from = host ? "Host" : "Phone";
    m.ts = now;
    m.host = host;
    {
        const std::scoped_lock change(CHAT_LOCK);
        // Counts on from the newest id and not from the list's size: at the cap, with ids 1 to
        // 500, the next is 501 and id 1 drops out.
        m.id = CHAT.empty() ? 1 : CHAT.back().id + 1;
        CHAT.push_back(m);
        _cap(CHAT);
        CHAT_LAST.store(m.id);
    }
    try {
        save_chat();
    } catch (...) {
        dbg("chat save");  // the message stays in memory
    }
    // Runs even when the save failed, since the list in memory has changed either way.
    _chat_changed();
    return m;
}

void chat_clear() {
    const std::scoped_lock hold(STORE_LOCK);
    _set_chat({});
    // Marked before the save, which may throw; by then the list is already empty, and the revision
    // has to show that.
    _chat_changed();
    save_chat();
}

void chat_replace(const Json& items) {
    const std::scoped_lock hold(STORE_LOCK);
    _set_chat(_chat_norm(items, epoch_seconds()));
    _chat_changed();
    try {
        save_chat();
    } catch (...) {
        dbg("chat save");
    }
}

Json chat_list() {
    const std::scoped_lock hold(CHAT_LOCK);
    return chat_json(CHAT);
}

long long chat_last() { return CHAT_LAST.load(); }

std::vector<ChatMessage> chat_since(long long since, long long* last) {
    const std::scoped_lock hold(CHAT_LOCK);
    if (last != nullptr) *last = CHAT_LAST.load();
    // Ids rise along the list, so everything from the first match on is newer: with ids 5 to 9 and
    // since 7, the result is 8 and 9. No match gives an empty list.
    const auto first = std::find_if(CHAT.begin(), CHAT.end(),
                                    [since](const ChatMessage& m) { return m.id > since; });
    return {first, CHAT.end()};
}

void chat_reset_for_test() {
    const std::scoped_lock hold(STORE_LOCK);
    _set_chat({});
    _CHAT_RATE.clear();
}

}  // namespace qv
