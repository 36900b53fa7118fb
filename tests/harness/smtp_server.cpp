/*
 * Runs the Python mail server as a child process and talks to it in two ways: a pipe on its
 * standard output brings the port at start, and a private folder holds its log and the spooled
 * messages. The constructor turns the options into arguments, spawns the script and returns once a
 * port is known. Afterwards messages() and log() only read files from that folder, which the
 * destructor deletes after the process has ended.
 */
#include "harness/smtp_server.h"

#include <boost/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "harness/dovecot.h"
#include "text/base64.h"

extern char** environ;

namespace mb::test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so log() does not throw when there is no log
// yet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

SmtpServer::SmtpServer(Options options, std::string oauth_introspection_url) {
  const TestCa& ca = test_ca();
  std::string pattern = (fs::temp_directory_path() / "mb-smtp-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, hence the modifiable string.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  fs::create_directories(dir_ + "/spool");

  std::vector<std::string> args{"/usr/bin/python3", MB_SOURCE_DIR "/tests/harness/smtp_server.py",
                                "--spool", dir_ + "/spool", "--cert", ca.server_cert,
                                "--key", ca.server_key, "--user", options.user,
                                "--password", options.password};
  if (options.lmtp_port != 0) {
    args.insert(args.end(), {"--lmtp-port", std::to_string(options.lmtp_port)});
  }
  for (const auto& address : options.refuse) args.insert(args.end(), {"--refuse", address});
  if (options.tls == Tls::implicit) args.push_back("--implicit-tls");
  if (options.tls == Tls::none) args.push_back("--no-tls");
  if (!options.auth) args.push_back("--no-auth");
  if (!oauth_introspection_url.empty()) {
    args.insert(args.end(), {"--oauth-introspect", oauth_introspection_url, "--ca", ca.ca_cert});
  }

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets the pipe's write end as standard output and drops the read end, which belongs
  // to the parent.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ + "/server.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not change between here and the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start /usr/bin/python3");
  }

  // The script prints its port once it accepts connections.
  std::string line;
  // The port may arrive in pieces, so reading goes on to the line end; the 15 seconds count anew
  // for each piece. The parent has closed its write end, so a script that dies early gives end of
  // file and ends the loop at once.
  pollfd pfd{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && poll(&pfd, 1, 15'000) > 0) {
    char buf[64];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  // atoi gives 0 for an empty or non-numeric line, which covers both time-out and early exit. The
  // destructor does not run when a constructor throws, so the child is killed and reaped here,
  // after its log is read for the message.
  if (port_ == 0) {
    std::string why = log();
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("the SMTP test server did not start:\n" + why);
  }
}

SmtpServer::~SmtpServer() {
  // The guard matters because kill() with -1 would signal every process the user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::vector<SpooledMessage> SmtpServer::messages() const {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir_ + "/spool")) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // Directory iteration has no set order; the order of the result comes from the file names.
  std::sort(files.begin(), files.end());
  std::vector<SpooledMessage> out;
  for (const auto& file : files) {
    auto record = boost::json::parse(read_file(file)).as_object();
    SpooledMessage m;
    m.mail_from = record.at("mail_from").as_string();
    for (const auto& r : record.at("rcpt_tos").as_array()) m.rcpt_tos.emplace_back(r.as_string());
    m.tls = record.at("tls").as_bool();
    // A login that is not a string, such as null, leaves the field empty.
    if (const auto* login = record.at("login").if_string()) m.login = *login;
    m.data = mb::text::base64_decode(record.at("data").as_string()).value_or("<not base64>");
    out.push_back(std::move(m));
  }
  return out;
}

std::string SmtpServer::log() const { return read_file(dir_ + "/server.log"); }

}  // namespace mb::test
