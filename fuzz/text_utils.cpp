// Mail header text from any sender reaches these three functions unfiltered.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "serivces/charset_repair.h"
#include "serivces/util.h"
#include "text/utf8.h"

namespace {

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto step = mb::text::utf8_next(s, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Valid text in, valid text out; anything else comes back as it was.
  const std::string repaired = handle_code_str(text);
  if (valid_utf8(text) ? !valid_utf8(repaired) : repaired != text) __builtin_trap();

  for (const auto& address : address_formats(text)) {
    if (text.find(address) == std::string_view::npos) __builtin_trap();
    for (std::size_t i = 0; i < address.size(); ++i) {
      if (mb::text::unicode_space_at(address, i) != 0) __builtin_trap();
    }
  }
  (void)address_format(text);
  (void)gmTimestampFromAscTime(text);
  return 0;
}
