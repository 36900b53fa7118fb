#pragma once
// A private Dovecot on 127.0.0.1 for integration tests and benchmarks, run
// from a temporary folder of its own: one plain port that offers STARTTLS and
// one implicit-TLS port, both chosen free at start, a certificate for
// "localhost" from a throwaway CA (SSL_CERT_FILE points at that CA so the
// product's normal verification trusts it), users in a passwd-file.
//
// Start is cheap (a few tens of ms): test binaries share one instance through
// Dovecot::shared(), and each test uses users of its own (unique_user()) so
// tests never see each other's mail.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mb::test {

// Certificates made once per process with the openssl tool. Setting up the CA
// also sets SSL_CERT_FILE for this process.
struct TestCa {
  std::string dir;
  std::string ca_cert;      // PEM of the throwaway root
  std::string server_cert;  // issued for DNS:localhost only (not 127.0.0.1)
  std::string server_key;
};
const TestCa& test_ca();

class Dovecot {
 public:
  // Starts it; throws std::runtime_error with the log on failure. Without
  // `tls` there is no TLS at all (no STARTTLS offered, no implicit-TLS port),
  // so a test between the service and the server sees the IMAP bytes.
  explicit Dovecot(bool tls = true);
  // Also takes OAuth 2.0 bearer tokens (AUTHENTICATE XOAUTH2 and OAUTHBEARER),
  // checked at `introspection_url` (RFC 7662, e.g. an OAuthProvider's
  // "/introspect"); passwords are taken too.
  Dovecot(bool tls, std::string introspection_url);
  ~Dovecot();  // stops it by the pid in run/master.pid and waits
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  // The instance of this process, started on first use, stopped at exit.
  static Dovecot& shared();

  std::uint16_t plain_port() const { return plain_port_; }  // STARTTLS offered
  std::uint16_t tls_port() const { return tls_port_; }      // TLS from the first byte (0 without TLS)
  std::uint16_t lmtp_port() const { return lmtp_port_; }    // LMTP delivery to the users
  const std::string& dir() const { return dir_; }

  // Adds (or replaces) a user with a password of its own; takes a second,
  // since Dovecot rereads its users file at most once a second. Any user not
  // added logs in with the password "secret".
  void add_user(const std::string& user, const std::string& password);
  // A user name no other test of any process uses, logging in with `password`.
  std::string unique_user(const std::string& password = "secret");

  // doveadm kick: the user's sessions get BYE and are closed.
  void kick(const std::string& user);

  std::string log() const;

 private:
  void start();
  void stop();
  void write_users();

  std::string dir_;
  std::uint16_t plain_port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::uint16_t lmtp_port_ = 0;
  bool tls_ = true;
  std::string introspection_url_;
  std::vector<std::pair<std::string, std::string>> users_;
};

// A blocking, plain-socket IMAP session for seeding and checking server state
// independently of the code under test. Every method throws
// std::runtime_error when the server does not answer OK.
class ImapSeeder {
 public:
  ImapSeeder(std::uint16_t port, const std::string& user, const std::string& password);
  ~ImapSeeder();
  ImapSeeder(const ImapSeeder&) = delete;
  ImapSeeder& operator=(const ImapSeeder&) = delete;

  // Sends `command` (without tag and CRLF), returns every byte of the answer
  // up to and including the tagged line. Literals in the answer are skipped
  // over correctly. Throws unless the tagged status is OK.
  std::string command(std::string_view command);
  // The same, returning the answer whatever its status.
  std::string command_any(std::string_view command);

  void create(const std::string& folder);  // quoted on the wire
  // MULTIAPPEND with non-synchronising literals, 500 messages per command.
  void append(const std::string& folder, const std::vector<std::string>& messages,
              std::string_view flags = "");
  // FLAGS of the message with `uid` in `folder`, as the server lists them.
  std::string flags(const std::string& folder, std::uint32_t uid);
  // UIDs in `folder` (UID SEARCH ALL).
  std::vector<std::uint32_t> uids(const std::string& folder);

 private:
  std::string read_answer(const std::string& tag);
  std::string read_line();
  void send(std::string_view bytes);
  int fd_ = -1;
  unsigned next_tag_ = 1;
  std::string buffer_;
};

// A small message with CRLF line ends; an empty from, subject or date leaves
// that header out.
std::string make_message(std::string_view from, std::string_view subject,
                         std::string_view body = "hello\r\n",
                         std::string_view date = "Tue, 15 Dec 2026 10:00:00 +0000",
                         std::string_view extra_headers = "");

}  // namespace mb::test
