// show/chat_link.cpp: the link to the host-phone chat store.
#include "show/chat_link.hpp"

#include "base/chat_store.hpp"

namespace qv::show {

Json chat_messages() { return chat_list(); }

void replace_chat(const Json& messages) { chat_replace(messages); }

long long chat_rev() { return CHAT_REV.load(); }

}  // namespace qv::show
