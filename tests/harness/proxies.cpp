/*
 * Runs three proxy programs as child processes for tests. Each constructor takes a free port,
 * turns its arguments into a configuration file or command line, spawns the program and returns
 * only once the port accepts connections. The port must be known before the spawn because the
 * program is told where to listen. danted and tinyproxy keep their configuration and log in a
 * temporary folder, and log() reads that log from disk on each call.
 */
#include "harness/proxies.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "harness/dovecot.h"
#include "harness/fault_proxy.h"
#include "harness/loopback.h"
#include "harness/process.h"
#include "harness/temp_dir.h"
#include "harness/wait_until.h"

#include <unistd.h>

namespace mb::test {

namespace {

// The stream closes on return, so the text is in the file before the proxy that reads it is
// spawned.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// A file that cannot be opened gives an empty string, not an error, so log() is simply empty until
// the proxy creates its log.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Both drop to nobody: their folder must be theirs to write in.
std::unique_ptr<mb_test::TempDir> open_folder(const std::string& prefix) {
  auto dir = std::make_unique<mb_test::TempDir>(prefix);
  std::filesystem::permissions(dir->path(), std::filesystem::perms::all);
  return dir;
}

void wait_listening(std::uint16_t port, const std::string& what, const std::string& log) {
  const bool up = mb_test::wait_until(
      [&] {
        // The probe connects and hangs up without sending anything, so the proxy meets at least
        // one silent client before the test's own.
        const int fd = connect_loopback(port);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      std::chrono::seconds(5));
  if (!up) throw std::runtime_error(what + " did not start: " + log);
}

}  // namespace

SocksProxy::SocksProxy(std::vector<std::uint16_t> allowed_ports) : dir_(open_folder("mb-socks")) {
  port_ = free_port();
  std::string rules;
  // Dante applies the first rule that matches. Ports {143, 993} give two pass rules, and a request
  // for port 25 falls through to the block rule at the end. An empty list refuses every
  // destination.
  for (auto p : allowed_ports)
    rules += "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 port = " + std::to_string(p) + "\n  command: connect\n  log: connect\n}\n";
  write_file(dir_->file("danted.conf"),
             "logoutput: " + dir_->file("danted.log") + "\n" +
             "internal: 127.0.0.1 port = " + std::to_string(port_) + "\n" +
             "external: " + outgoing_address + "\n"
             "clientmethod: none\n"
             "socksmethod: none\n"
             "user.privileged: root\n"
             "user.unprivileged: nobody\n"
             "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n" +
             rules + "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 log: connect error }\n");
  process_ = std::make_unique<mb_test::ChildProcess>(
      std::vector<std::string>{"/usr/sbin/danted", "-f", dir_->file("danted.conf"), "-N", "1"});
  wait_listening(port_, "danted", process_->stderr_text());
}

// The child is stopped here, while dir_ still exists, so it does not lose its folder while
// running.
SocksProxy::~SocksProxy() { process_.reset(); }

std::string SocksProxy::log() const { return read_file(dir_->file("danted.log")); }

UserSocksProxy::UserSocksProxy(std::string user, std::string password) {
  port_ = free_port();
  // microsocks takes everything on its command line, so this class needs no folder; -b sets the
  // address it connects out from.
  process_ = std::make_unique<mb_test::ChildProcess>(std::vector<std::string>{
      "/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user, "-P", password, "-b",
      outgoing_address});
  wait_listening(port_, "microsocks", process_->stderr_text());
}

UserSocksProxy::~UserSocksProxy() { process_.reset(); }

// The credentials need not be those the proxy was started with, so a test can also try a refused
// login. They go in unescaped and must not hold characters such as ':' or '@' that divide a URL.
std::string UserSocksProxy::url(const std::string& user, const std::string& password) const {
  return "socks5://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port_);
}

ConnectProxy::ConnectProxy(std::vector<std::uint16_t> allowed_ports, std::string user, std::string password)
    : dir_(open_folder("mb-tinyproxy")) {
  port_ = free_port();
  std::string rules;
  // tinyproxy limits CONNECT only if at least one ConnectPort line is present, so an empty list
  // allows every port, unlike in SocksProxy.
  for (auto p : allowed_ports) rules += "ConnectPort " + std::to_string(p) + "\n";
  // Without a user no BasicAuth line is written, and the password is ignored.
  if (!user.empty()) rules += "BasicAuth " + user + " " + password + "\n";
  write_file(dir_->file("tinyproxy.conf"),
             "User nobody\nGroup nogroup\n"
             "Port " + std::to_string(port_) + "\n" +
             "Listen 127.0.0.1\n"
             "Bind " + outgoing_address + "\n" +
             "Timeout 30\n"
             "LogFile \"" + dir_->file("tinyproxy.log") + "\"\n" +
             "LogLevel Info\nMaxClients 20\nAllow 127.0.0.1\nDisableViaHeader Yes\n" + rules);
  // -d keeps tinyproxy in the foreground, so the pid that process_ holds is the server's own and
  // stopping it works.
  process_ = std::make_unique<mb_test::ChildProcess>(
      std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", dir_->file("tinyproxy.conf")});
  wait_listening(port_, "tinyproxy", process_->stderr_text());
}

ConnectProxy::~ConnectProxy() { process_.reset(); }

std::string ConnectProxy::url(const std::string& user, const std::string& password) const {
  const std::string credentials = user.empty() ? "" : user + ":" + password + "@";
  return "http://" + credentials + "127.0.0.1:" + std::to_string(port_);
}

std::string ConnectProxy::log() const { return read_file(dir_->file("tinyproxy.log")); }

}  // namespace mb::test
