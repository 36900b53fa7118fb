#pragma once
// A private submission server on 127.0.0.1 for tests: aiosmtpd running
// tests/harness/smtp_server.py under /usr/bin/python3, on a port the kernel
// picks, with the certificate of the harness's throwaway CA (test_ca(), so the
// product's normal verification trusts it when it connects to "localhost").
// Each accepted message is spooled with its envelope; messages() reads them.
// The destructor stops the process by its pid and waits for it.
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mb::test {

struct SpooledMessage {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  bool tls = false;    // the session was encrypted when the message came
  std::string login;   // the user that authenticated, or empty
  std::string data;    // the message bytes as received (dots unstuffed)
};

class SmtpServer {
 public:
  enum class Tls { starttls_required, implicit, none };
  struct Options {
    Tls tls = Tls::starttls_required;
    bool auth = true;  // false: no usable AUTH mechanism is offered
    std::string user;  // the one login accepted
    std::string password;
    std::uint16_t lmtp_port = 0;  // deliver each message there too when set
    std::vector<std::string> refuse;  // recipients answered 550 at RCPT
  };

  // With `oauth_introspection_url` (an OAuthProvider's "/introspect"), AUTH
  // XOAUTH2 is offered too and its tokens checked there (RFC 7662).
  explicit SmtpServer(Options options, std::string oauth_introspection_url = {});
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Every message accepted so far, in the order of acceptance.
  std::vector<SpooledMessage> messages() const;
  std::string log() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace mb::test
