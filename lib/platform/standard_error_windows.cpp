#include "platform/standard_error.h"

#include <windows.h>

#include <algorithm>

namespace mb::platform {

void write_standard_error(std::string_view bytes) {
  // The bytes go out as they are (UTF-8): the client reads them from a pipe.
  const HANDLE out = ::GetStdHandle(STD_ERROR_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (!::WriteFile(out, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

}  // namespace mb::platform
