#pragma once
// The ChatGPT sign-in's relay (a Python 3 program the harness image's interpreter runs in the
// sign-in container) and the desktop's own answers on the loopback port after a sign-in ended.
//
// The relay listens on the relay port, passes the first fresh `/auth/callback` on to the login
// function on the loopback port inside the container, answers stale, repeated or late callbacks
// with a page of its own, and prints the token store as one "ZEPHLIN_CHATGPT_STORE=" line.

#include "platform/net/tcp.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zephlin::providers {

inline constexpr std::string_view chatgpt_store_path = "/root/.langchain/chatgpt-auth.json";

// The script with "__RELAY_PORT__", "__LOOPBACK_PORT__", "__STORE_PATH__" (a double-quoted
// literal) and "__AUTHORIZE_PREFIX__" (likewise) replaced, in that order.
std::string chatgpt_relay_script(std::uint16_t relay_port, std::uint16_t loopback_port, std::string_view store_path,
                                 std::string_view authorize_prefix);

// Answers one connection of the loopback answerer; false when it asked the answerer to stop
// ("/cancel"). `ended`: the sign-in ended without a token store.
bool answer_loopback_request(net::Socket connection, bool ended);

}  // namespace zephlin::providers
