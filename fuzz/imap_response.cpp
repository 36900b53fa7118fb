// The IMAP response parser and reader over arbitrary server bytes: never a
// crash, a hang or unbounded memory, whatever the split of the input.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "imap/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  mb::imap::limits lim;
  lim.max_line = 4096;
  lim.max_literal = 512;  // small, so the oversized path runs often
  mb::imap::response r;
  mb::imap::parse_response(in, r, lim);

  // The reader, fed in pieces whose sizes the input itself chooses.
  mb::imap::response_reader reader(lim);
  std::size_t step = size == 0 ? 1 : 1 + data[0] % 17;
  try {
    for (std::size_t at = 0; at < size; at += step) {
      reader.feed(in.substr(at, step));
      while (reader.next(r)) {
      }
    }
  } catch (const std::runtime_error&) {
    // Malformed input is reported, which is all that is asked.
  }
  return 0;
}
