// server/chat.hpp: the chat routes of the host operator and the paired phones.
#pragma once

#include "base/chat_store.hpp"
#include "base/json.hpp"
#include "server/http_server.hpp"

namespace qv::server {

// Routes.
Response route_chat(Call& call);
Response route_chat_send(Call& call);
Response route_chat_clear(Call& call);

}  // namespace qv::server
