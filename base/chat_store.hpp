// base/chat_store.hpp: the chat between the host operator and the paired phones: the message
// list, its store "chat.json" and the per-address rate limit.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace qv {

constexpr std::size_t CHAT_MAX = 500;             // messages kept; the oldest are dropped
constexpr std::size_t CHAT_TEXT_MAX_CHARS = 500;  // a message's text
constexpr std::size_t CHAT_NAME_MAX_CHARS = 24;   // a sender name
constexpr int CHAT_RATE_MAX = 10;                 // messages per address ...
constexpr double CHAT_RATE_WINDOW_S = 10.0;       // ... in this many seconds
constexpr double CHAT_RATE_FORGET_S = 60.0;       // an idle address's record is dropped after

// One chat message.
struct ChatMessage {
    long long id = 0;   // 1 for the first, then one more than the newest; 1 again after a clear
    double ts = 0.0;    // time sent, seconds since the epoch
    std::string from;   // letters, digits, "_", " " and "-" only, 1 to 24 characters
    bool host = false;  // sent from the host computer
    std::string text;   // 1 to 500 characters
};

// The message list, oldest first, at most CHAT_MAX. Use the functions below; they lock it.
extern std::vector<ChatMessage> CHAT;
// Raised on every change of the chat (the show's autosave compares it).
extern std::atomic<long long> CHAT_REV;

Json to_json(const ChatMessage& message);
// Returns the messages as a JSON list, oldest first.
Json chat_json(const std::vector<ChatMessage>& messages);

// Returns `name` with every character but letters, digits (any script), "_", " " and "-"
// removed, trimmed and cut to 24 characters; may be empty.
std::string _chat_name(std::string_view name);

// Returns the messages of a stored list: each map with a non-empty text becomes a message
// (ids renumbered from 1, a time that is not a number becomes `now`, the name cleaned or "?",
// the text cut to 500 characters); anything else is dropped; only the last 500 remain.
std::vector<ChatMessage> _chat_norm(const Json& items, double now);

// Loads "chat.json"; anything but a readable JSON list gives an empty chat. Never throws.
void load_chat();

// Writes the chat to "chat.json" by the store convention. Throws on failure.
void save_chat();

// Adds a message from `name` at `address` (see the chat's rules: the text is trimmed and cut,
// at most 10 messages in 10 s per address, the name cleaned) and saves the chat. Returns the
// message, or nothing when refused (empty text, rate limit). A save failure is logged and the
// message stays. Safe from any thread.
std::optional<ChatMessage> chat_add(std::string_view name, std::string_view text, bool host,
                                    const std::string& address, double now);

// Empties the chat and saves it; ids start again from 1. Throws when the save fails.
void chat_clear();

// Replaces the chat with a stored message list (normalised as at load; anything but a list
// empties it) and saves it; a save failure is logged. For show files.
void chat_replace(const Json& items);

// Returns the messages as they are stored, oldest first.
Json chat_list();

// Returns the newest id, or 0 for an empty chat.
long long chat_last();

// Returns the messages whose id is greater than `since`, oldest first; sets `*last` (when given)
// to the newest id at that same moment, so a poll that asks again from it misses nothing.
std::vector<ChatMessage> chat_since(long long since, long long* last = nullptr);

// Forgets every message and rate record without touching the disk (tests).
void chat_reset_for_test();

}  // namespace qv
