/*
 * Starts a child with posix_spawn, gathers its standard error through a pipe and reaps it. Output
 * and exit are tracked apart: a reader thread fills stderr_ under mu_ and wakes waiters through
 * cv_, while wait_exit() polls waitpid. Once exit_status_ is set, the pid is neither signalled nor
 * waited on again. That field has no lock, so wait_exit(), stop() and running() must not be called
 * from two threads at once.
 */
#include "harness/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace mb_test {

ChildProcess::ChildProcess(std::vector<std::string> argv, const EnvList& env) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess: empty argv");
  // Built before the spawn: nothing may allocate between fork and exec.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // An inherited variable that the caller also sets is left out here and added below: with
    // PATH=/bin inherited and PATH=/x in `env`, the child sees only PATH=/x.
    for (const auto& [k, v] : env) replaced = replaced || k == name;
    if (!replaced) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // These pointers lead into env_strings and argv, so neither vector may change from here until
  // the spawn returns.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  int fds[2];
  // O_CLOEXEC closes both pipe ends when the child execs; only the copy dup2 makes on descriptor 2
  // survives. The reader sees end of file only after the last write end is closed, which is why
  // the parent closes its own after the spawn.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  // A process group of its own: some servers signal their whole group when
  // they stop (Dante's danted does), which would otherwise end the test run
  // that started them, ctest and all.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  const int rc = ::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawn returns the error number itself, so the message uses rc and not errno. No reader
  // thread exists yet, so the read end is closed here.
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  reader_ = std::thread([this, fd = fds[0]] { read_loop(fd); });
}

ChildProcess::~ChildProcess() {
  // Stopping comes before the join: the reader leaves its loop only when the pipe closes, which
  // normally follows the child's end.
  if (!exit_status_) stop();
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::read_loop(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    // Zero is end of file; a read error other than EINTR is treated the same way, so waiters are
    // released in both cases.
    if (n <= 0) {
      stderr_closed_ = true;
      cv_.notify_all();
      break;
    }
    stderr_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

std::string ChildProcess::stderr_text() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

bool ChildProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The wait also ends when the pipe closes, so the second search tells a match from a close. The
  // whole text is searched each time, so earlier output and text split over two reads both count.
  return cv_.wait_for(lock, timeout, [&] { return stderr_.find(text) != std::string::npos || stderr_closed_; }) &&
         stderr_.find(text) != std::string::npos;
}

bool ChildProcess::wait_stderr_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return stderr_closed_; });
}

static int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, exit code 3 gives 3, and death by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs. The deadline is checked after this call, so a zero
    // timeout still makes one attempt, which running() relies on.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = decode_status(status);
      return exit_status_;
    }
    // With nothing left to reap, for instance, -1 is recorded as the final status so that later
    // calls return at once.
    if (r < 0 && errno != EINTR) {
      exit_status_ = -1;
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  // A reaped pid may already belong to another process, so no signal is sent once the status is
  // known.
  if (exit_status_) return *exit_status_;
  ::kill(pid_, SIGTERM);
  if (auto status = wait_exit(grace)) return *status;
  ::kill(pid_, SIGKILL);
  return wait_exit(std::chrono::milliseconds(60000)).value_or(-1);
}

bool ChildProcess::running() { return !wait_exit(std::chrono::milliseconds(0)); }

ProcessResult run_process(std::vector<std::string> argv, const EnvList& env, std::chrono::milliseconds timeout) {
  ChildProcess child(std::move(argv), env);
  ProcessResult result;
  const auto status = child.wait_exit(timeout);
  // After a time-out the status is the one stop() brought about, such as 143 for a child ended by
  // SIGTERM (15).
  result.exit_status = status ? *status : child.stop();
  // Standard error closes with the process; let the reader take its last bytes.
  child.wait_stderr_closed(std::chrono::milliseconds(2000));
  result.stderr_text = child.stderr_text();
  return result;
}

}  // namespace mb_test
