/*
 * Reads and writes whole files as raw bytes, with no line-end translation.
 */
#include "harness/temp_dir.h"

#include <fstream>
#include <sstream>

#include "platform/utf8_path.h"

namespace mb_test {

std::string read_file(const std::string& path) {
  std::ifstream in(mb::platform::utf8_path(path), std::ios::binary);
  // Checked right after opening, so an empty file gives "" while one that cannot be opened throws.
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(mb::platform::utf8_path(path), std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

}  // namespace mb_test
