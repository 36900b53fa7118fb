// Request argument parsing over arbitrary bytes: the query string, a URL-
// encoded body and a multipart body. The first byte picks what the rest is.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  mb::http::args_map args;
  switch (data[0] % 3) {
    case 0:
      mb::http::parse_urlencoded(input, args);
      break;
    case 1: {
      // "<content type>\n<body>": exercises the boundary parsing too.
      const size_t nl = input.find('\n');
      const std::string_view type = input.substr(0, nl);
      const std::string_view body = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
      mb::http::parse_body(type, body, args);
      break;
    }
    default:
      mb::http::parse_multipart(input, "b", args);
      break;
  }
  return 0;
}
