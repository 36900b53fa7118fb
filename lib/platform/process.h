#pragma once
// The process and its surroundings: start-up hardening, the command line and
// environment as UTF-8, and running a shell command for the port check.
#include <optional>
#include <string>
#include <vector>

namespace mb::platform {

// Keeps what the process creates to its user (POSIX: umask 077; Windows
// relies on the user folder's ACL, see files.h), leaves no core dump or
// crash dialog behind, and makes a write to a client that has gone away fail
// instead of ending the process.
void harden_process();

// The command-line arguments after the program name, as UTF-8 (Windows hands
// main() its arguments in the ANSI code page; the wide command line is read
// instead).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// An environment variable as UTF-8; none when unset.
std::optional<std::string> environment_value(const char* name);

// Runs `command` through the system shell and gives its whole standard
// output; a command that cannot run gives the empty text.
std::string run_shell_command(const std::string& command);

// This program's command name, as process listings show it.
std::string program_name();

}  // namespace mb::platform
