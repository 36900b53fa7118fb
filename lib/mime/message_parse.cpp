#include "mime/message_parse.h"

#include "platform/thread_stack.h"

namespace mb::mime {

namespace {
// Stack a parse may take beside what the input chooses, and the input size
// up to which the caller's own stack (1 MiB on a Windows thread at the
// least) holds the two copies of a name with room to spare.
constexpr std::size_t parse_frames = 4u << 20;
constexpr std::size_t parse_in_place_up_to = 128u << 10;

gobject_ptr<GMimeMessage> parse_here(std::string_view raw) {
  auto stream = adopt(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  auto parser = adopt(g_mime_parser_new_with_stream(stream.get()));
  return adopt(g_mime_parser_construct_message(parser.get(), nullptr));
}
}  // namespace

gobject_ptr<GMimeMessage> construct_message(std::string_view raw) {
  ensure_initialized();
  if (raw.size() <= parse_in_place_up_to) return parse_here(raw);
  gobject_ptr<GMimeMessage> message;
  mb::platform::run_with_stack(2 * raw.size() + parse_frames, [&] { message = parse_here(raw); });
  return message;
}

}  // namespace mb::mime
