#pragma once
// A child process whose standard error is captured (the service logs there),
// for the real binary and for tools the tests drive. Stopped by its pid.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mb_test {

using EnvList = std::vector<std::pair<std::string, std::string>>;

class ChildProcess {
 public:
  // argv[0] is the program path. `env` adds to (or replaces in) the test's
  // own environment. Throws when the program cannot be started.
  ChildProcess(std::vector<std::string> argv, const EnvList& env = {});
  // Sends SIGTERM if still running, SIGKILL after 5 s, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Everything written to standard error so far.
  std::string stderr_text() const;
  // Waits until standard error holds `text`; false on time-out or when the
  // process closed standard error (ended) without writing it.
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) const;
  // Waits until standard error is closed (normally: the process ended).
  bool wait_stderr_closed(std::chrono::milliseconds timeout) const;
  // Waits for the process to end; its exit status (128 + signal number when
  // killed by a signal), or nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after `grace`; gives the exit status.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
  bool running();

 private:
  void read_loop(int fd);

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string stderr_;
  bool stderr_closed_ = false;
};

// Runs a program to its end; its exit status and standard error.
struct ProcessResult {
  int exit_status = -1;
  std::string stderr_text;
};
ProcessResult run_process(std::vector<std::string> argv, const EnvList& env = {},
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

}  // namespace mb_test
