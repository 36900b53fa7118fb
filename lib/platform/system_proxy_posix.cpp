/*
 * Reports no proxy, since there is no system setting to read.
 */
#include "platform/system_proxy.h"

namespace mb::platform {

std::optional<system_proxy_setting> read_system_proxy() { return std::nullopt; }

}  // namespace mb::platform
