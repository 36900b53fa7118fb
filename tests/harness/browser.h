#pragma once
// A real browser for the tests that need one: Debian's headless Chromium,
// run as a command (scripts/install-deps.sh installs it).
#include <cstdio>
#include <string>

namespace mb_test {

// The command's standard output (its errors go wherever the command sends them).
inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

inline bool chromium_installed() { return !command_output("command -v chromium").empty(); }

}  // namespace mb_test
