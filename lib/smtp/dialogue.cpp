/*
 * Runs the client side of an SMTP submission one reply at a time: on_reply checks the code against
 * state_, which names what the awaited reply answers, and returns the next bytes to write. A
 * start_tls step has to be followed by tls_started, which sends EHLO again, so after_ehlo chooses
 * the sign-in from the list given under TLS. After sign-in, next_recipient walks the recipients
 * through rcpt_index_ and gathers refusals in refused_ before DATA is allowed. Failures leave as
 * exceptions, whose type tells the caller whether an encrypted port or a new token could help.
 */
#include "smtp/dialogue.h"

#include "oauth/requests.h"
#include "text/ascii.h"
#include "text/base64.h"

namespace mb::smtp {
namespace {

// The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
// would stop before it and look for CR and LF alone.
bool unsafe_in_command(std::string_view address) {
  return address.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

struct extensions {
  bool starttls = false;
  bool plain = false;
  bool login = false;
  bool xoauth2 = false;
};

// EHLO keywords: "STARTTLS", "AUTH PLAIN LOGIN", and the old "AUTH=LOGIN".
extensions parse_ehlo(const reply& r) {
  extensions ext;
  for (std::size_t i = 1; i < r.lines.size(); ++i) {
    std::string line = mb::text::ascii_upper(r.lines[i]);
    if (line == "STARTTLS") ext.starttls = true;
    if (line.starts_with("AUTH ") || line.starts_with("AUTH=")) {
      // Both prefixes are five characters long. For "AUTH PLAIN LOGIN" the loop reads "PLAIN" at 5
      // to 10, goes on at 11, finds no further space, reads "LOGIN" up to 16 and ends with pos at
      // 17. A doubled space gives an empty mechanism, which matches nothing.
      std::size_t pos = 5;
      while (pos < line.size()) {
        std::size_t end = line.find(' ', pos);
        if (end == std::string::npos) end = line.size();
        std::string_view mechanism(line.data() + pos, end - pos);
        if (mechanism == "PLAIN") ext.plain = true;
        if (mechanism == "LOGIN") ext.login = true;
        if (mechanism == "XOAUTH2") ext.xoauth2 = true;
        pos = end + 1;
      }
    }
  }
  return ext;
}

}  // namespace

// tls_ reads env_ and not the moved-from parameter; this relies on env_ being declared before
// tls_. The addresses are checked here because they are later pasted unescaped into MAIL FROM and
// RCPT TO.
dialogue::dialogue(envelope env) : env_(std::move(env)), tls_(env_.tls_from_start) {
  if (env_.recipients.empty()) throw error("no recipients to send to");
  if (unsafe_in_command(env_.sender)) throw error("the sender address holds a line break");
  for (const auto& r : env_.recipients) {
    if (unsafe_in_command(r)) throw error("a recipient address holds a line break");
  }
}

step dialogue::send(state next, std::string bytes) {
  state_ = next;
  return {step::kind::send, std::move(bytes)};
}

// The is_secret mark makes the driver log a placeholder instead of the bytes, so every step that
// carries a user name, password or token has to be built here and not with send.
step dialogue::send_secret(state next, std::string bytes) {
  step out = send(next, std::move(bytes));
  out.is_secret = true;
  return out;
}

step dialogue::on_reply(const reply& r) {
  switch (state_) {
    case state::greeting:
      if (r.code != 220) throw error("SMTP server refused the connection: " + r.text());
      return send(state::ehlo, "EHLO " + env_.client_name + "\r\n");
    case state::ehlo:
      if (r.code != 250) throw error("SMTP server refused EHLO: " + r.text());
      return after_ehlo(r);
    case state::starttls:
      if (r.code != 220) throw error("SMTP server refused STARTTLS: " + r.text());
      // Nothing is sent in this turn: the state already waits for an EHLO reply, but the EHLO
      // itself goes out from tls_started once the handshake is done.
      state_ = state::ehlo;
      return {step::kind::start_tls, {}};
    case state::auth_plain:
    case state::auth_login_password:
      if (r.code != 235) throw error("SMTP authentication failed: " + r.text());
      return send(state::mail, "MAIL FROM:<" + env_.sender + ">\r\n");
    case state::auth_xoauth2:
      if (r.code == 235) return send(state::mail, "MAIL FROM:<" + env_.sender + ">\r\n");
      if (r.code != 334) throw token_refused("SMTP authentication failed: " + r.text());
      // The token was refused: the 334 carries the reason as base64 JSON, and
      // the mechanism wants an empty line before the final refusal.
      xoauth2_challenge_ = mb::text::base64_decode(r.lines.empty() ? "" : r.lines.front()).value_or("");
      return send(state::auth_xoauth2_refused, "\r\n");
    case state::auth_xoauth2_refused:
      throw token_refused("SMTP server refused the sign-in token: " + r.text() +
                  (xoauth2_challenge_.empty() ? "" : " " + xoauth2_challenge_));
    // AUTH LOGIN takes three turns: a 334 asks for the user name, a second 334 for the password,
    // and the 235 that follows is checked in the case shared with AUTH PLAIN.
    case state::auth_login_start:
      if (r.code != 334) throw error("SMTP authentication failed: " + r.text());
      return send_secret(state::auth_login_user, mb::text::base64_encode(env_.user) + "\r\n");
    case state::auth_login_user:
      if (r.code != 334) throw error("SMTP authentication failed: " + r.text());
      return send_secret(state::auth_login_password, mb::text::base64_encode(env_.password) + "\r\n");
    case state::mail:
      if (r.code != 250) throw error("SMTP server refused the sender: " + r.text());
      return next_recipient();
    case state::rcpt:
      // A refusal is noted and not thrown, so the remaining recipients are still tried and the
      // final error can name each one refused. The index moves on either way.
      if (r.code != 250 && r.code != 251) {
        refused_.push_back(env_.recipients[rcpt_index_] + " (" + r.text() + ")");
      }
      ++rcpt_index_;
      return next_recipient();
    case state::data: {
      if (r.code != 354) throw error("SMTP server refused DATA: " + r.text());
      step out = send(state::message, dot_stuff(env_.message));
      out.is_message = true;
      return out;
    }
    case state::message:
      if (r.code != 250) throw error("SMTP server refused the message: " + r.text());
      // Entering the quit state is what makes delivered() true, so from here a lost connection no
      // longer counts as a failed submission.
      return send(state::quit, "QUIT\r\n");
    // The code is not checked, since the message was accepted before QUIT was sent.
    case state::quit:
      state_ = state::done;
      return {step::kind::finished, {}};
    case state::done:
      break;
  }
  throw error("SMTP server sent a reply after the end of the conversation");
}

step dialogue::tls_started() {
  tls_ = true;
  // RFC 3207: everything learnt before the handshake is forgotten; ask again.
  return send(state::ehlo, "EHLO " + env_.client_name + "\r\n");
}

// The order of the checks matters. STARTTLS is taken first, even when plain sign-in is allowed;
// after the handshake tls_ is true and this same method goes on to authentication. The
// no_encryption errors come before any credentials are sent, which lets submit try the
// implicit-TLS port after them.
step dialogue::after_ehlo(const reply& r) {
  extensions ext = parse_ehlo(r);
  if (!tls_ && ext.starttls) return send(state::starttls, "STARTTLS\r\n");
  if (!tls_ && env_.require_tls) throw no_encryption("SMTP server does not offer STARTTLS, which this account requires");
  // The server's list before TLS may have lost STARTTLS on the way; either
  // way the password would be readable on the network.
  if (!tls_ && !env_.allow_plain_auth) {
    throw no_encryption(
        "SMTP server offers no encryption (no STARTTLS): the password would go over the network in clear; "
        "use port 465, or start the service with --allow-plain-login to accept this server");
  }
  if (!env_.access_token.empty()) {
    // A bearer token is worth as much as a password: never in clear, whatever
    // allow_plain_auth says.
    if (!tls_) throw no_encryption("SMTP server offers no encryption (no STARTTLS): the sign-in token would go over the network in clear");
    // A plain error and not no_encryption: the connection is encrypted already, so submit does not
    // move to another port for it.
    if (!ext.xoauth2) throw error("SMTP server does not offer OAuth sign-in (AUTH XOAUTH2)");
    return send_secret(state::auth_xoauth2,
                       "AUTH XOAUTH2 " + mb::oauth::xoauth2_initial_response(env_.user, env_.access_token) + "\r\n");
  }
  if (ext.plain) {
    std::string token;
    // The token is NUL, user, NUL, password, with the part before the first NUL left empty. User
    // "ann" and password "pw" give 1 + 3 + 1 + 2 = 7 bytes before base64. The NULs are added as
    // chars because appending the literal "\0" would add nothing.
    token += '\0';
    token += env_.user;
    token += '\0';
    token += env_.password;
    return send_secret(state::auth_plain, "AUTH PLAIN " + mb::text::base64_encode(token) + "\r\n");
  }
  // No initial response: older servers only take the name after the challenge.
  if (ext.login) return send(state::auth_login_start, "AUTH LOGIN\r\n");
  throw error("SMTP server offers no usable authentication (PLAIN or LOGIN)");
}

// Called after MAIL FROM is accepted and after each RCPT reply. With three recipients and the
// second refused, indexes 0, 1 and 2 are still sent; at 3 the list is used up, refused_ holds one
// entry, and the error is thrown before DATA.
step dialogue::next_recipient() {
  if (rcpt_index_ < env_.recipients.size()) {
    return send(state::rcpt, "RCPT TO:<" + env_.recipients[rcpt_index_] + ">\r\n");
  }
  if (!refused_.empty()) {
    // Sending to the accepted part alone would deliver a message the sender
    // is then told failed; refuse the whole and name who was refused.
    std::string names;
    for (const auto& r : refused_) names += (names.empty() ? "" : ", ") + r;
    throw error("SMTP server refused recipients: " + names);
  }
  return send(state::data, "DATA\r\n");
}

std::string dot_stuff(std::string_view message) {
  std::string out;
  // Leaves room for some added dots and the ending: 640 bytes reserve 640 + 10 + 8 = 658. More
  // dots only cost a reallocation.
  out.reserve(message.size() + message.size() / 64 + 8);
  // True at the start, so a dot opening the message is doubled too. "a\r\n.b" becomes
  // "a\r\n..b\r\n.\r\n", while an empty message gives just ".\r\n".
  bool line_start = true;
  for (char c : message) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  if (!out.empty() && !out.ends_with('\n')) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace mb::smtp
