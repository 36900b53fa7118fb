/*
 * Bridges the wide Windows calls to the UTF-8 strings the rest of the program uses, for arguments,
 * environment, shell commands and the program name, and turns off system error dialogs.
 */
#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "platform/wide_text.h"

namespace mb::platform {

void harden_process() {
  // No "program has stopped working" dialog and no error box for a missing
  // drive: the service runs unattended beside the client.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

// Both parameters are ignored in favour of the wide command line; if that cannot be split, the
// list is empty.
std::vector<std::string> utf8_arguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  // Starts at 1 to leave out the program name.
  for (int i = 1; i < count; ++i) args.push_back(utf8_from_wide(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::optional<std::string> environment_value(const char* name) {
  const wchar_t* value = ::_wgetenv(wide_from_utf8(name).c_str());
  if (value == nullptr) return std::nullopt;
  return utf8_from_wide(value);
}

std::string run_shell_command(const std::string& command) {
  std::string output;
  // Binary mode hands over the output unchanged, so lines keep their CR LF endings.
  FILE* pipe = ::_wpopen(wide_from_utf8(command).c_str(), L"rb");
  if (!pipe) return output;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  ::_pclose(pipe);
  return output;
}

std::string program_name() {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path, n);
  const auto slash = name.find_last_of(L"\\/");
  // Keeps what follows the last separator, extension included: C:\app\tool.exe gives tool.exe.
  return utf8_from_wide(slash == std::wstring::npos ? name : name.substr(slash + 1));
}

}  // namespace mb::platform
