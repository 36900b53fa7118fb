/*
 * Builds a throwaway certificate authority, starts a mail server configured from a generated file,
 * and talks raw IMAP to such a server over a blocking socket. The certificates come first, since
 * the server configuration names their paths even when TLS is off. Starting the server means
 * making its folders, writing the users file and the configuration, then launching it, with new
 * ports if the launch fails. The IMAP session sends tagged commands and collects the answer from
 * one buffer that both the line reader and the literal reader consume.
 */
#include "harness/dovecot.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "harness/loopback.h"

namespace fs = std::filesystem;

namespace mb::test {

namespace {

// A file that cannot be opened gives an empty string, not an error. The destructor and
// process_alive() below rely on this when a pid or stat file is absent.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A failed open leaves the stream in a failed state, so the one check after the write covers
// opening as well.
void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The number in the message is the wait status that system() returns, not the exit code: on Linux
// a command that exits with 1 shows up as 256.
void run(const std::string& command) {
  int rc = std::system(command.c_str());
  if (rc != 0) throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + command);
}

std::string make_temp_dir(const char* prefix) {
  std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp() replaces the six X characters in place, which is why it gets the string's own
  // writable buffer. It creates the folder with mode 0700, so the mode has to be widened
  // afterwards.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Dovecot's processes run as other users and must enter the folder.
  chmod(templ.c_str(), 0755);
  return templ;
}

bool process_alive(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the pid can be signalled.
  if (kill(pid, 0) != 0) return false;
  // A reparented daemon lingers as a zombie for a moment; it is gone for us.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the command name, which stands in parentheses and may itself contain
  // a closing one. Hence the search from the end: in "12 (a) b) Z 1" the last parenthesis is
  // found, and two characters on is the Z.
  auto close = stat.rfind(')');
  // A stat file that is empty or cut short counts as alive, so the caller waits one more turn and
  // the signal test above decides then.
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

}  // namespace

const TestCa& test_ca() {
  // Initialising a local static runs the lambda once, even with several threads calling. If a step
  // throws, the static stays uninitialised and the next call starts again with a new folder.
  static const TestCa ca = [] {
    TestCa c;
    c.dir = make_temp_dir("mb-ca-");
    c.ca_cert = c.dir + "/ca.crt";
    c.server_cert = c.dir + "/server.crt";
    c.server_key = c.dir + "/server.key";
    const std::string d = c.dir;
    // -nodes leaves the private keys unencrypted, so neither openssl nor the server has to ask for
    // a passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    // The signing step takes the server certificate's extensions from this file, so it must be
    // written before that step. CA:FALSE makes the certificate a leaf that cannot sign others.
    write_file(d + "/server.ext",
               "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
               "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
    // Three steps that depend on each other: a self-signed root, a signing request with the
    // server's own key, and the root's signature on that request.
    run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + c.ca_cert +
        " -days 3 -subj /CN=mailbackend-test-ca"
        " -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null");
    run("openssl req" + ec + " -keyout " + c.server_key + " -out " + d +
        "/server.csr -subj /CN=localhost 2>/dev/null");
    run("openssl x509 -req -in " + d + "/server.csr -CA " + c.ca_cert + " -CAkey " + d +
        "/ca.key -CAcreateserial -out " + c.server_cert + " -days 3 -extfile " + d +
        "/server.ext 2>/dev/null");
    chmod(c.server_key.c_str(), 0644);
    // OpenSSL reads this variable when a context loads its default verify paths, so test_ca() has
    // to run before the client under test sets up its TLS context.
    setenv("SSL_CERT_FILE", c.ca_cert.c_str(), 1);
    return c;
  }();
  return ca;
}

// An empty introspection URL is what turns the OAuth parts of the configuration off.
Dovecot::Dovecot(bool tls) : Dovecot(tls, std::string()) {}

Dovecot::Dovecot(bool tls, std::string introspection_url)
    : tls_(tls), introspection_url_(std::move(introspection_url)) {
  // Needed without TLS too: the configuration below names the certificate files in both cases.
  const TestCa& ca = test_ca();
  dir_ = make_temp_dir("mb-dovecot-");
  fs::create_directories(dir_ + "/run");
  fs::create_directories(dir_ + "/state");
  // The userdb block below places each user's home under this folder and accesses mail as nobody,
  // so the folder must change owner before the server starts.
  fs::create_directories(dir_ + "/mail");
  passwd* nobody = getpwnam("nobody");
  group* nogroup = getgrnam("nogroup");
  group* dovecot = getgrnam("dovecot");
  if (nobody == nullptr || nogroup == nullptr || dovecot == nullptr)
    throw std::runtime_error("users nobody/nogroup/dovecot missing: is dovecot-core installed?");
  if (chown((dir_ + "/mail").c_str(), nobody->pw_uid, nogroup->gr_gid) != 0)
    throw std::runtime_error("chown of the mail folder failed");
  // users_ is still empty here, so this makes an empty file for the passwd-file passdb to open.
  write_users();
  const bool oauth = !introspection_url_.empty();
  if (oauth) {
    write_file(dir_ + "/oauth2.conf.ext", "introspection_mode = post\n"
                                          "introspection_url = " + introspection_url_ + "\n"
                                          "force_introspection = yes\n"
                                          "username_attribute = username\n"
                                          "active_attribute = active\n"
                                          "active_value = true\n"
                                          "tls_ca_cert_file = " + ca.ca_cert + "\n");
  }
  // Another process may take a port between free_port() and Dovecot's bind:
  // try again with new ports.
  for (int attempt = 0;; ++attempt) {
    // Ports are chosen anew on each turn, which is why the whole configuration is built inside the
    // loop. A tls_port_ of 0 stands for no implicit-TLS listener, and the imaps block is then left
    // out.
    plain_port_ = free_port();
    tls_port_ = tls_ ? free_port() : 0;
    lmtp_port_ = free_port();
    // In the values below a leading "<" makes Dovecot read the setting from the named file. The
    // passdb blocks are tried in the order they are written, so the users file is consulted before
    // the static password.
    std::ostringstream conf;
    conf << "base_dir = " << dir_ << "/run\n"
         << "state_dir = " << dir_ << "/state\n"
         << "log_path = " << dir_ << "/dovecot.log\n"
         << "listen = 127.0.0.1\n"
         << "protocols = imap lmtp\n"
         << "ssl = " << (tls_ ? "yes" : "no") << "\n"
         << "ssl_cert = <" << ca.server_cert << "\n"
         << "ssl_key = <" << ca.server_key << "\n"
         << "ssl_dh = </usr/share/dovecot/dh.pem\n"
         << "disable_plaintext_auth = no\n"
         << "auth_mechanisms = plain login" << (oauth ? " xoauth2 oauthbearer" : "") << "\n"
         << "mail_max_userip_connections = 200\n"
         << (oauth ? "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " + dir_ +
                         "/oauth2.conf.ext\n}\n"
                         // Refused tokens are what these tests try: no pause after each, and
                         // no growing penalty for the address they come from.
                         "auth_failure_delay = 0\nlogin_trusted_networks = 127.0.0.1/32\n"
                   : std::string())
         << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << dir_ << "/users\n}\n"
         // Any other user logs in with the password "secret": tests make
         // fresh users without touching the file (which Dovecot rereads at
         // most once a second).
         << "passdb {\n  driver = static\n  args = password=secret\n}\n"
         << "mail_fsync = never\n"
         << "userdb {\n  driver = static\n  args = uid=nobody gid=nogroup home=" << dir_
         << "/mail/%u\n}\n"
         << "mail_location = maildir:~/Maildir\n"
         << "namespace inbox {\n  inbox = yes\n  separator = /\n}\n"
         << "service imap-login {\n"
         << "  inet_listener imap {\n    port = " << plain_port_ << "\n  }\n"
         << (tls_ ? "  inet_listener imaps {\n    port = " + std::to_string(tls_port_) + "\n    ssl = yes\n  }\n"
                  : std::string())
         << "}\n"
         << "service lmtp {\n  inet_listener lmtp {\n    port = " << lmtp_port_ << "\n  }\n}\n"
         << "service stats {\n  unix_listener stats-reader {\n    mode = 0600\n  }\n"
         << "  unix_listener stats-writer {\n    mode = 0666\n  }\n}\n";
    write_file(dir_ + "/dovecot.conf", conf.str());
    // The command returns once the server has put itself in the background or has failed. Output
    // is appended, so the error below shows what all the attempts printed.
    std::string cmd = "dovecot -c " + dir_ + "/dovecot.conf >>" + dir_ + "/start.log 2>&1";
    if (std::system(cmd.c_str()) == 0) break;
    // Attempts count from 0, so the fifth failure is the one that gives up.
    if (attempt == 4)
      throw std::runtime_error("dovecot did not start:\n" + read_file(dir_ + "/start.log") +
                               log());
  }
}

Dovecot::~Dovecot() {
  std::string pid_text = read_file(dir_ + "/run/master.pid");
  // A missing pid file yields empty text, and atol() turns that into 0. The test for pid > 0 then
  // matters: kill() with 0 would signal the test's own process group.
  pid_t pid = static_cast<pid_t>(std::atol(pid_text.c_str()));
  if (pid > 0 && kill(pid, SIGTERM) == 0) {
    // Waits at most 500 times 10 ms, about five seconds, so that the server has stopped writing
    // before its folder is removed. After that the removal goes ahead regardless.
    for (int i = 0; i < 500 && process_alive(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The overload taking an error code is used so that a failed removal does not throw out of the
  // destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

Dovecot& Dovecot::shared() {
  // Deliberately destroyed at exit so the server does not outlive the tests.
  static Dovecot instance;
  return instance;
}

// Writes the whole list to a temporary file and renames it over the old one. A rename within one
// folder is atomic, so Dovecot reads either the old list or the new one, not half of either.
void Dovecot::write_users() {
  std::string text;
  // The user "ann" with password "pw" becomes "ann:{PLAIN}pw::::::", the trailing passwd fields
  // being empty.
  for (const auto& [user, password] : users_) text += user + ":{PLAIN}" + password + "::::::\n";
  std::string tmp = dir_ + "/users.tmp";
  write_file(tmp, text);
  // The constructor has already refused to go on without this group, so the lookup is not checked
  // again. Owner and mode are set before the rename, so the file is readable by Dovecot from the
  // moment it appears.
  group* dovecot = getgrnam("dovecot");
  if (chown(tmp.c_str(), 0, dovecot->gr_gid) != 0 || chmod(tmp.c_str(), 0640) != 0)
    throw std::runtime_error("cannot set the owner of the users file");
  fs::rename(tmp, dir_ + "/users");
}

void Dovecot::add_user(const std::string& user, const std::string& password) {
  for (auto& entry : users_)
    if (entry.first == user) {
      // A known user is changed in place, so the file does not get two lines for one name. The
      // wait is needed here too, or the old password could still be in force.
      entry.second = password;
      write_users();
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      return;
    }
  users_.emplace_back(user, password);
  write_users();
  // Dovecot looks at the file at most once a second: let that second pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
}

std::string Dovecot::unique_user(const std::string& password) {
  static std::atomic<unsigned> counter{0};
  std::string user = "u" + std::to_string(getpid()) + "x" + std::to_string(++counter) +
                     "@example.test";
  // The static passdb already accepts "secret" for a name it has not seen, which avoids the wait
  // of more than a second in add_user().
  if (password != "secret") add_user(user, password);
  return user;
}

void Dovecot::kick(const std::string& user) {
  // Throws through run() if doveadm exits with a non-zero status.
  run("doveadm -c " + dir_ + "/dovecot.conf kick " + user + " >/dev/null 2>&1");
}

std::string Dovecot::log() const { return read_file(dir_ + "/dovecot.log"); }

// --- ImapSeeder --------------------------------------------------------------

ImapSeeder::ImapSeeder(std::uint16_t port, const std::string& user, const std::string& password) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("seeder: cannot connect to port " + std::to_string(port));
  read_line();  // greeting
  // Both values go out as IMAP quoted strings without escaping, so they must not contain a double
  // quote or a backslash.
  command("LOGIN \"" + user + "\" \"" + password + "\"");
}

ImapSeeder::~ImapSeeder() {
  if (fd_ >= 0) ::close(fd_);
}

void ImapSeeder::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the server into an error return, where a SIGPIPE would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("seeder: send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns one line with its CRLF. A single receive can bring several lines or part of one;
// whatever follows the line stays in buffer_ for the next read.
std::string ImapSeeder::read_line() {
  for (;;) {
    auto end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end + 2);
      buffer_.erase(0, end + 2);
      return line;
    }
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("seeder: connection closed");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Literals are taken by their byte count, so message text that happens to look like a tagged line
// cannot end the answer early.
std::string ImapSeeder::read_answer(const std::string& tag) {
  std::string answer;
  for (;;) {
    std::string line = read_line();
    answer += line;
    // A line ending in a literal announcement carries the literal next.
    while (line.size() > 3 && line[line.size() - 3] == '}') {
      auto open = line.rfind('{');
      // For a line ending in "{5}" plus CRLF, the next 5 bytes are copied raw and the rest of the
      // line is read after them. That rest may announce another literal, which is why this is a
      // loop.
      std::size_t n = std::strtoul(line.c_str() + open + 1, nullptr, 10);
      while (buffer_.size() < n) {
        char chunk[65536];
        ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) throw std::runtime_error("seeder: connection closed");
        buffer_.append(chunk, static_cast<std::size_t>(got));
      }
      answer += buffer_.substr(0, n);
      buffer_.erase(0, n);
      line = read_line();
      answer += line;
    }
    // The space is part of the comparison, so tag "s1" does not match a line that starts with
    // "s10".
    if (line.compare(0, tag.size() + 1, tag + " ") == 0) return answer;
  }
}

std::string ImapSeeder::command_any(std::string_view text) {
  std::string tag = "s" + std::to_string(next_tag_++);
  send(tag + " " + std::string(text) + "\r\n");
  return read_answer(tag);
}

std::string ImapSeeder::command(std::string_view text) {
  std::string answer = command_any(text);
  // Finds the start of the last line by skipping the CRLF that ends the answer. With "* A", CRLF,
  // "s1 OK", CRLF there are 12 characters; searching back from index 9 finds the CRLF at 3, so the
  // tagged line starts at 5.
  auto last = answer.rfind("\r\n", answer.size() - 3);
  std::string tagged = answer.substr(last == std::string::npos ? 0 : last + 2);
  if (tagged.find(" OK") == std::string::npos)
    throw std::runtime_error("seeder: " + std::string(text.substr(0, 60)) + " -> " + tagged);
  return answer;
}

void ImapSeeder::create(const std::string& folder) { command("CREATE \"" + folder + "\""); }

void ImapSeeder::append(const std::string& folder, const std::vector<std::string>& messages,
                        std::string_view flags) {
  // 1200 messages go out as commands of 500, 500 and 200. An empty list sends nothing at all.
  for (std::size_t first = 0; first < messages.size(); first += 500) {
    std::size_t last = std::min(messages.size(), first + 500);
    std::string tag = "s" + std::to_string(next_tag_++);
    std::string out = tag + " APPEND \"" + folder + "\"";
    for (std::size_t i = first; i < last; ++i) {
      // The plus sign marks a literal the server does not have to invite first, so the whole batch
      // can be sent in one go. The size counts bytes, and no flags gives an empty pair of
      // parentheses.
      out += " (" + std::string(flags) + ") {" + std::to_string(messages[i].size()) + "+}\r\n";
      out += messages[i];
    }
    // A single CRLF after the last literal ends the command; between messages the next one's flags
    // follow directly.
    out += "\r\n";
    send(out);
    std::string answer = read_answer(tag);
    if (answer.find(tag + " OK") == std::string::npos)
      throw std::runtime_error("seeder: APPEND failed: " + answer);
  }
}

std::string ImapSeeder::flags(const std::string& folder, std::uint32_t uid) {
  // EXAMINE opens the folder read-only, so looking at it does not change the flags being checked.
  command("EXAMINE \"" + folder + "\"");
  std::string answer = command("UID FETCH " + std::to_string(uid) + " (FLAGS)");
  auto open = answer.find("FLAGS (");
  // Fetching a UID that does not exist is still answered with OK, just without a FETCH line, so
  // the missing flag list is the only sign of it.
  if (open == std::string::npos) throw std::runtime_error("seeder: no message with UID " + std::to_string(uid));
  auto close = answer.find(')', open);
  // The 7 is the length of "FLAGS (", so the result is the bare list without its parentheses,
  // empty for a message with no flags.
  return answer.substr(open + 7, close - open - 7);
}

std::vector<std::uint32_t> ImapSeeder::uids(const std::string& folder) {
  command("EXAMINE \"" + folder + "\"");
  std::string answer = command("UID SEARCH ALL");
  std::vector<std::uint32_t> out;
  auto line = answer.find("* SEARCH");
  // Skips the 8 characters of "* SEARCH" and parses up to the line end: "* SEARCH 3 7" gives 3 and
  // 7, and a bare "* SEARCH" gives an empty list.
  std::istringstream in(answer.substr(line + 8, answer.find("\r\n", line) - line - 8));
  std::uint32_t uid;
  while (in >> uid) out.push_back(uid);
  return out;
}

std::string make_message(std::string_view from, std::string_view subject, std::string_view body,
                         std::string_view date, std::string_view extra_headers) {
  std::string m;
  if (!from.empty()) m += "From: " + std::string(from) + "\r\n";
  m += "To: someone@example.test\r\n";
  if (!subject.empty()) m += "Subject: " + std::string(subject) + "\r\n";
  if (!date.empty()) m += "Date: " + std::string(date) + "\r\n";
  // Copied as it stands, so each extra header must bring its own CRLF.
  m += extra_headers;
  // The ID is built from hashes of subject and body, so two messages that agree in both share one
  // Message-ID even if sender or date differ.
  m += "Message-ID: <" + std::to_string(std::hash<std::string_view>{}(subject)) + "." +
       std::to_string(std::hash<std::string_view>{}(body)) + "@example.test>\r\n";
  m += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  m += body;
  return m;
}

}  // namespace mb::test
