// Header values from the fuzzer: whatever comes in, what goes out on a header
// line holds no CR or NUL, and LF only as the start of a fold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mime/header_text.h"

namespace {

void check_line_safe(const std::string& value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\r' || c == '\0') __builtin_trap();
    if (c == '\n' && (i + 1 >= value.size() || value[i + 1] != ' ')) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_line_safe(mb::mime::unstructured_value(input));
  check_line_safe(mb::mime::address_list_value(input));
  check_line_safe(mb::mime::filename_parameter(input));
  check_line_safe(mb::mime::fold_long_value(7, mb::mime::unstructured_value(input)));
  return 0;
}
