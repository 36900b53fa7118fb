// Both body parsers and the shared entry over arbitrary bytes. Attachment
// and inline files go to a private temporary user folder, which is emptied
// after each input so the write-once rule never hides a second write; the
// check is that nothing is ever written outside that folder's attachment
// subfolder and that no input crashes either parser.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.h"
#include "serivces/parse_body.h"
#include "serivces/parse_email.h"
#include "serivces/parse_email2.h"

namespace {

const std::string& user_folder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "mb-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    config::set_user_path(pattern);
    return pattern;
  }();
  return folder;
}

void check_and_clear(const std::string& root) {
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.path() != config::atth_path()) std::abort();  // written outside the folder
  }
  std::error_code ignored;
  std::filesystem::remove_all(config::atth_path(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = user_folder();
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  try {
    auto message = parse_email::build_message(raw);
    (void)parse_email::parse_msg_body(message.get(), true);
  } catch (const std::runtime_error&) {
    // no message in the text: the fallback's case
  }
  try {
    auto message = parse_email2::getMessage(raw);
    (void)parse_email2::parse_msg_body(message.get(), true);
  } catch (const std::runtime_error&) {
    // an unsplit multipart/alternative
  }
  try {
    (void)parse_message_text(raw);
  } catch (const BodyRejected&) {
  }
  check_and_clear(root);
  return 0;
}
