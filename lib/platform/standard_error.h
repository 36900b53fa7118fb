#pragma once
// The process log's one output: standard error, written unbuffered so a line
// is out before the process can end, and never fatal when nobody reads it.
#include <string_view>

namespace mb::platform {

void write_standard_error(std::string_view bytes);

}  // namespace mb::platform
