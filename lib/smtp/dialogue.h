#pragma once
// The client side of one SMTP submission as a pure state machine over
// replies: it says what to send next and when to start TLS, and never touches
// a socket, so every turn of the conversation is testable on its own.
//
// The conversation: greeting, EHLO; STARTTLS whenever the server offers it
// on a plain connection (required when `require_tls`), then EHLO again; AUTH
// PLAIN (else LOGIN), always, and only over TLS unless `allow_plain_auth`
// (both mechanisms carry the password as it is); or, for an account that
// signs in with OAuth (`access_token` set), AUTH XOAUTH2 only, over TLS only;
// MAIL FROM, one RCPT TO per recipient; DATA with
// the dot-stuffed message only when every recipient was accepted; QUIT.
// A refusal at any step ends the conversation with an error carrying the
// server's reply; refused recipients are all named.
#include <string>
#include <string_view>
#include <vector>

#include "smtp/reply.h"

namespace mb::smtp {

// The submission was not attempted because the connection has no TLS and
// the server offers no STARTTLS: nothing of the secret was sent.
class no_encryption : public error {
 public:
  using error::error;
};

struct envelope {
  std::string client_name = "localhost";  // announced in EHLO
  std::string user;
  std::string password;
  std::string sender;
  std::vector<std::string> recipients;
  std::string message;  // CRLF line ends; stuffed here, not by the caller
  bool require_tls = false;
  bool tls_from_start = false;  // the connection is TLS before the greeting
  bool allow_plain_auth = false;  // AUTH may go over a connection without TLS
  std::string access_token;       // OAuth bearer token: XOAUTH2 instead of the password
};

// What the driver does next.
struct step {
  enum class kind {
    send,       // write `bytes`, then read the next reply
    start_tls,  // run the TLS handshake, then call tls_started()
    finished,   // the message was accepted (QUIT already answered or not needed)
  };
  kind what;
  std::string bytes;
  bool is_message = false;  // the message itself: its reply may take long
  bool is_secret = false;   // carries credentials: never logged
};

class dialogue {
 public:
  // Throws error when the envelope cannot be sent at all (no recipients, or
  // an address holding CR, LF or NUL, which would inject commands).
  explicit dialogue(envelope env);

  // Feeds the next reply; throws error with the reason when it ends the
  // submission in failure.
  step on_reply(const reply& r);
  // After the handshake that a start_tls step asked for.
  step tls_started();

  // True once the server has accepted the message: a failure after that
  // (QUIT unanswered) no longer fails the submission.
  bool delivered() const { return state_ == state::quit; }

 private:
  enum class state { greeting, ehlo, starttls, auth_plain, auth_login_start, auth_login_user, auth_login_password,
                     auth_xoauth2, auth_xoauth2_refused, mail, rcpt, data, message, quit, done };

  step after_ehlo(const reply& r);
  step next_recipient();
  step send(state next, std::string bytes);
  step send_secret(state next, std::string bytes);

  envelope env_;
  state state_ = state::greeting;
  bool tls_ = false;
  std::size_t rcpt_index_ = 0;
  std::vector<std::string> refused_;
  std::string xoauth2_challenge_;  // the server's reason when it refused the token
};

// Dot-stuffing (RFC 5321 section 4.5.2) and the end-of-data line: every line
// that starts with "." gets another one; a message not ending in CRLF gets it.
std::string dot_stuff(std::string_view message);

}  // namespace mb::smtp
