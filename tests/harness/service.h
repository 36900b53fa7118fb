#pragma once
// The real mailbackend binary, started for one test:
//   mb_test::Service svc;                                  // fresh user folder, free port
//   auto r = svc.post("/get_setting", {{"mail_account_name", "a@qq.com"}});
//   EXPECT_EQ(r.json().at("status"), 1);
//   EXPECT_NE(svc.log().find("request:GetSetting"), std::string::npos);
// The constructor returns once the service has logged its "port:" line; the
// destructor stops it (SIGTERM, then SIGKILL) and removes the temporary user
// folder it made.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/http_client.h"
#include "harness/loopback.h"
#include "harness/process.h"
#include "harness/temp_dir.h"

namespace mb_test {

// Set the fields one by one: g++ 12 warns (-Wmissing-field-initializers) on
// designated initializers that leave fields out.
struct ServiceOptions {
  // The user folder; empty: a fresh temporary one, removed afterwards.
  std::string user_dir;
  // More command-line options, placed before the user folder (the harness
  // itself passes --port).
  std::vector<std::string> options;
  // Additions to the environment (e.g. SSL_CERT_FILE for a throwaway CA).
  EnvList env;
  std::chrono::milliseconds start_timeout{30000};
  // The binary to run; empty: the one built with the tests. Benchmarks set
  // it to compare an older build in the same run.
  std::string binary;
  // The port asked for; 0: one that was free a moment ago.
  uint16_t port = 0;
  // Words before the binary on the command line (e.g. {"wine"} to run the
  // Windows build).
  std::vector<std::string> launcher;
  // How the binary is told its user folder; empty: `user_dir` itself. The
  // Windows build under Wine gets the same folder as a drive path.
  std::string user_dir_argument;
};

// The port the service is started on when none is asked for; it searches
// upward from it if someone took it since.
using mb::test::free_port;

class Service {
 public:
  explicit Service(ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  uint16_t port() const { return port_; }
  const std::string& user_dir() const { return user_dir_; }
  std::string db_path() const { return user_dir_ + "/db400.db3"; }
  std::string atth_path() const { return user_dir_ + "/attachment"; }

  // The service's whole log (standard error) so far.
  std::string log() const { return process_->stderr_text(); }
  bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const {
    return process_->wait_for_stderr(text, timeout);
  }

  const HttpClient& client() const { return client_; }
  HttpResponse get(std::string_view path, const Fields& query = {}) const { return client_.get(path, query); }
  HttpResponse post(std::string_view path, const Fields& form = {}, const Fields& query = {}) const {
    return client_.post(path, form, query);
  }
  HttpResponse post_multipart(std::string_view path, const Fields& form, const Fields& query = {}) const {
    return client_.post_multipart(path, form, query);
  }

  // Ends the service now; its exit status. Later calls give the same.
  int stop();
  // Waits for a service that is stopping by itself to end; its exit status,
  // or nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) { return process_->wait_exit(timeout); }
  bool running() { return process_->running(); }
  pid_t pid() const { return process_->pid(); }

 private:
  std::unique_ptr<TempDir> temp_;
  std::string user_dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  HttpClient client_{0};
};

}  // namespace mb_test
