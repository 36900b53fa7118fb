/*
 * Names netstat as the port test, fixed for this platform.
 */
#include "platform/port_check.h"

namespace mb::platform {

port_check port_check_form() { return port_check::netstat; }

}  // namespace mb::platform
