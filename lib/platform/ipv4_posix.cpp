/*
 * Lets inet_pton parse the text and keeps only whether it succeeded.
 */
#include "platform/ipv4.h"

#include <arpa/inet.h>

namespace mb::platform {

bool is_ipv4_literal(const std::string& text) {
  in_addr addr{};
  return ::inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

}  // namespace mb::platform
