/*
 * Builds the command line, starts the child process and reads the port it really listens on from
 * its log, then points the HTTP client there. The requests in the header depend on that order, as
 * the client holds port 0 until the constructor ends.
 */
#include "harness/service.h"

#include <stdexcept>
#include <thread>

namespace mb_test {

Service::Service(ServiceOptions options) {
  if (options.user_dir.empty()) {
    temp_ = std::make_unique<TempDir>("mb-user");
    user_dir_ = temp_->path();
  } else {
    user_dir_ = options.user_dir;
  }
  std::vector<std::string> argv = options.launcher;
  argv.insert(argv.end(), {options.binary.empty() ? std::string(MB_BINARY_PATH) : options.binary, "--port",
                           std::to_string(options.port != 0 ? options.port : free_port())});
  argv.insert(argv.end(), options.options.begin(), options.options.end());
  argv.push_back(options.user_dir_argument.empty() ? user_dir_ : options.user_dir_argument);
  process_ = std::make_unique<ChildProcess>(argv, options.env);

  if (!process_->wait_for_stderr("port:", options.start_timeout)) {
    // Stopped first, so that the exit status is known and the log is read after the process has
    // ended.
    const int status = process_->stop();
    throw std::runtime_error("mailbackend did not start (exit status " + std::to_string(status) + "); its log:\n" +
                             process_->stderr_text());
  }
  // The line is written with one write(), but be sure its end is in.
  std::string log = process_->stderr_text();
  size_t at = log.find("port:");
  // Waits at most 400 times 5 ms, about two seconds, for the line end.
  for (int i = 0; i < 400 && log.find('\n', at) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    log = process_->stderr_text();
  }
  const size_t eol = log.find('\n', at);
  // For "port:8080\n" the text after the five characters of "port:" is four long and gives 8080.
  port_ = static_cast<uint16_t>(std::stoi(log.substr(at + 5, eol - at - 5)));
  client_ = HttpClient(port_);
}

Service::~Service() = default;  // the ChildProcess stops and reaps the binary

int Service::stop() { return process_->stop(); }

}  // namespace mb_test
