// Server replies from the fuzzer drive the SMTP reply reader and the client's
// dialogue: neither may crash, loop, or emit a command line holding a bare
// line break from the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "smtp/dialogue.h"
#include "smtp/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  mb::smtp::envelope env;
  env.user = "user@example.com";
  env.password = "pw";
  env.sender = "user@example.com";
  env.recipients = {"a@example.com", "b@example.com"};
  env.message = "Subject: x\r\n\r\n.body\r\n";
  mb::smtp::dialogue talk(env);
  mb::smtp::reply_reader reader;
  try {
    // Feed in two pieces so that replies split across reads are exercised.
    std::size_t half = size / 2;
    for (std::string_view piece : {input.substr(0, half), input.substr(half)}) {
      reader.feed(piece);
      while (auto r = reader.next()) {
        mb::smtp::step s = talk.on_reply(*r);
        if (s.what == mb::smtp::step::kind::start_tls) s = talk.tls_started();
        if (s.what == mb::smtp::step::kind::finished) return 0;
        if (!s.is_message && s.bytes.find('\n') + 1 != s.bytes.size()) __builtin_trap();
      }
    }
  } catch (const mb::smtp::error&) {
  }
  return 0;
}
