#pragma once
// Whether a text is an IPv4 address in dotted-decimal form, as the socket
// library reads it (inet_pton).
#include <string>

namespace mb::platform {

bool is_ipv4_literal(const std::string& text);

}  // namespace mb::platform
