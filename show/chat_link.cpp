// show/chat_link.cpp: the link to the host-phone chat store.
#include "show/chat_link.hpp"

#include "server/chat.hpp"

namespace qv::show {

Json chat_messages() { return server::chat_list(); }

void replace_chat(const Json& messages) { server::chat_replace(messages); }

long long chat_rev() { return server::CHAT_REV.load(); }

}  // namespace qv::show
