// show/chat_link.cpp: the link to the chat store (empty until the chat store is built in).
#include "show/chat_link.hpp"

namespace qv::show {

Json chat_messages() { return Json::array(); }

void replace_chat(const Json& /*messages*/) {}

long long chat_rev() { return 0; }

}  // namespace qv::show
