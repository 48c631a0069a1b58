// show/chat_link.hpp: what show files need of the host-phone chat: its messages, replacing
// them, and its revision.
#pragma once

#include "base/json.hpp"

namespace qv::show {

// Returns the chat message list, oldest first.
Json chat_messages();

// Replaces the chat with `messages` (normalised by the chat store) and saves it.
void replace_chat(const Json& messages);

// Returns the chat revision: raised by every message and by clearing the chat.
long long chat_rev();

}  // namespace qv::show
