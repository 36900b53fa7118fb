/*
 * Picks the port test at compile time: lsof on macOS, otherwise bind.
 */
#include "platform/port_check.h"

namespace mb::platform {

port_check port_check_form() {
#if defined(__APPLE__)
  return port_check::lsof;
#else
  return port_check::bind;
#endif
}

}  // namespace mb::platform
