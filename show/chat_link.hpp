// show/chat_link.hpp: what show files need of the host-phone chat: its messages, replacing
// them, and its revision. The chat store is not part of this tree yet; until it is, the chat
// reads as empty and a show's chat is not applied.
#pragma once

#include "server/json.hpp"

namespace qv::show {

// Returns the chat message list (an empty list while there is no chat store).
Json chat_messages();

// Replaces the chat with `messages` (normalised by the chat store) and saves it. Does nothing
// while there is no chat store.
void replace_chat(const Json& messages);

// Returns the chat revision: raised by every message and by clearing the chat (0 while there
// is no chat store).
long long chat_rev();

}  // namespace qv::show
