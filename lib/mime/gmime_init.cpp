/*
 * std::call_once makes concurrent first callers wait until g_mime_init has returned.
 */
#include <gmime/gmime.h>

#include <mutex>

#include "mime/gmime_ptr.h"

namespace mb::mime {

void ensure_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

}  // namespace mb::mime
