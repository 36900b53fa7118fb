// The SMTP conversation without sockets: reply parsing fed whole and one byte
// at a time, the dialogue driven by scripted server replies, dot-stuffing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "smtp/client.h"
#include "smtp/dialogue.h"
#include "smtp/reply.h"

namespace {

using mb::smtp::dialogue;
using mb::smtp::envelope;
using mb::smtp::reply;
using mb::smtp::reply_reader;
using mb::smtp::step;

// Rows for the reply reader. A multi-line reply counts as one: text() gives the code once, then
// the lines' texts joined by spaces, so "250-mx", "250-STARTTLS", "250 AUTH PLAIN" become "250 mx
// STARTTLS AUTH PLAIN".
struct reply_case {
  const char* label;
  std::string bytes;
  std::vector<std::string> texts;  // reply::text() of each complete reply
  bool malformed = false;
};

// Drains the reader until next() has no complete reply left. One feed can complete several, as in
// two_replies, so a single call to next() would not be enough.
std::vector<std::string> read_all(reply_reader& reader) {
  std::vector<std::string> out;
  while (auto r = reader.next()) out.push_back(r->text());
  return out;
}

class ReplyReader : public testing::TestWithParam<reply_case> {};

// Network reads can split a reply anywhere, so each row is run twice with a fresh reader: all
// bytes in one feed, then one byte per feed. Both runs must give the same texts, or both must
// throw.
TEST_P(ReplyReader, GivesTheSameRepliesWholeOrByteByByte) {
  const reply_case& c = GetParam();
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "byte by byte" : "whole");
    reply_reader reader;
    std::vector<std::string> got;
    try {
      if (bytewise) {
        for (char ch : c.bytes) {
          // The view covers a single character of this pass, so an unfinished line has to live on
          // in the reader. For "354\n" the first three feeds give nothing and the fourth gives the
          // reply.
          reader.feed(std::string_view(&ch, 1));
          for (auto& t : read_all(reader)) got.push_back(t);
        }
      } else {
        reader.feed(c.bytes);
        got = read_all(reader);
      }
      // Reached only when neither feed nor next threw, so a malformed row that passes without an
      // error fails here.
      EXPECT_FALSE(c.malformed);
    } catch (const mb::smtp::error&) {
      EXPECT_TRUE(c.malformed);
    }
    // A malformed row may have given some replies before the error, so its texts are not compared.
    if (!c.malformed) {
      EXPECT_EQ(got, c.texts);
    }
  }
}

// An unfinished reply is not an error: incomplete_stays_pending expects no reply and no exception,
// since the rest could still come. The over-long line has no line end at all, so it has to be
// refused while it is still incomplete; otherwise a server could make the reader collect bytes
// without limit.
INSTANTIATE_TEST_SUITE_P(
    Smtp, ReplyReader,
    testing::Values(
        reply_case{"single", "220 mail.example.com ESMTP\r\n", {"220 mail.example.com ESMTP"}},
        reply_case{"multiline", "250-mx\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n", {"250 mx STARTTLS AUTH PLAIN"}},
        reply_case{"bare_code_and_lf", "354\n", {"354"}},
        reply_case{"two_replies", "235 ok\r\n250 sender ok\r\n", {"235 ok", "250 sender ok"}},
        reply_case{"incomplete_stays_pending", "250-mx\r\n250 SIZE", {}},
        reply_case{"not_digits", "hello\r\n", {}, true},
        reply_case{"bad_separator", "250xok\r\n", {}, true},
        reply_case{"code_changes_inside", "250-a\r\n550 b\r\n", {}, true},
        reply_case{"over_long_line", std::string(9000, '2'), {}, true}),
    [](const auto& info) { return std::string(info.param.label); });

// A scripted conversation: each turn is the server's reply and what the
// client must answer (or "<tls>" for a handshake, "<done>" at the end).
struct turn {
  // One complete reply, which may have several lines; parse_reply takes only the first reply it
  // finds here.
  std::string server;
  // Compared exactly, line end included. In the last turn of a failing script it is empty and is
  // not compared, because on_reply throws first.
  std::string client;
};

// Rows for the Dialogue suite. An empty failure means the script must run through without an
// error.
struct dialogue_case {
  const char* label;
  envelope env;
  std::vector<turn> turns;
  std::string failure;  // expected part of the error text after the last turn
};

// Turns a script's text into the reply object that on_reply takes, through the real reader, so the
// scripts are held to the same syntax as a server.
reply parse_reply(const std::string& bytes) {
  reply_reader reader;
  reader.feed(bytes);
  auto r = reader.next();
  EXPECT_TRUE(r.has_value()) << bytes;
  // EXPECT_TRUE does not stop the test, so an incomplete script text gives an empty reply here
  // instead of reading an optional without a value.
  return r.value_or(reply{});
}

// Plain AUTH is allowed unless a case says otherwise: most cases show the
// turns after it.
envelope make_env(std::vector<std::string> recipients, bool require_tls = false, bool tls_from_start = false,
                  bool allow_plain_auth = true) {
  envelope env;
  // The tokens below and the two AUTH LOGIN answers are written out from this user, the password
  // "pw" and the bearer token "tok". Change one of them and the literals must be encoded anew. As
  // literals they do not depend on the base64 code under test.
  env.user = "me@example.com";
  env.password = "pw";
  env.sender = "me@example.com";
  env.recipients = std::move(recipients);
  // The second body line starts with a dot, so each script that gets as far as DATA also covers
  // dot-stuffing; the constant stuffed is this message as it is sent.
  env.message = "Subject: x\r\n\r\n.dot\r\nbody\r\n";
  env.require_tls = require_tls;
  env.tls_from_start = tls_from_start;
  env.allow_plain_auth = allow_plain_auth;
  return env;
}

// base64("\0me@example.com\0pw")
const std::string plain_token = "AG1lQGV4YW1wbGUuY29tAHB3";

// An account that signs in with OAuth: the bearer token "tok" instead of the
// password; XOAUTH2 must be used even where PLAIN is offered too.
envelope oauth_env(bool tls_from_start, bool allow_plain_auth = false) {
  // Unlike make_env, plain AUTH is not allowed by default here. The password "pw" stays set beside
  // the token, so these cases also show that the token is the one used.
  envelope env = make_env({"a@example.com"}, false, tls_from_start, allow_plain_auth);
  env.access_token = "tok";
  return env;
}
// base64("user=me@example.com\x01auth=Bearer tok\x01\x01")
const std::string xoauth2_token = "dXNlcj1tZUBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB0b2sBAQ==";
const std::string oauth_ehlo = "250-mx\r\n250 AUTH PLAIN LOGIN XOAUTH2\r\n";
const std::string ehlo = "EHLO localhost\r\n";
// The same mechanisms as auth_ehlo plus STARTTLS. Scripts give this list before the handshake and
// auth_ehlo after it, as a server does not offer STARTTLS again inside TLS.
const std::string tls_ehlo = "250-mx\r\n250-STARTTLS\r\n250 AUTH PLAIN LOGIN\r\n";
const std::string auth_ehlo = "250-mx\r\n250 AUTH PLAIN LOGIN\r\n";
const std::string stuffed = "Subject: x\r\n\r\n..dot\r\nbody\r\n.\r\n";

// The common end of every successful script, from the accepted sign-in to the server's goodbye.
// Each turn pairs a reply with the command it leads to, so a recipient's own "250 ok" stands
// beside the next command. For a and b: 235 gives MAIL, 250 gives RCPT a, 250 gives RCPT b, 250
// gives DATA, 354 gives the message, 250 gives QUIT, 221 ends it.
std::vector<turn> after_auth(std::vector<std::string> rcpts) {
  std::vector<turn> t{{"235 2.7.0 ok\r\n", "MAIL FROM:<me@example.com>\r\n"}};
  for (std::size_t i = 0; i < rcpts.size(); ++i) {
    std::string next = i + 1 < rcpts.size() ? "RCPT TO:<" + rcpts[i + 1] + ">\r\n" : "DATA\r\n";
    // The extra turn for the first recipient is the reply to MAIL FROM, which is what leads to the
    // first RCPT. rcpts[0] is read only inside the loop, so an empty list reads nothing.
    if (i == 0) t.push_back({"250 ok\r\n", "RCPT TO:<" + rcpts[0] + ">\r\n"});
    t.push_back({"250 ok\r\n", next});
  }
  t.push_back({"354 go\r\n", stuffed});
  t.push_back({"250 queued\r\n", "QUIT\r\n"});
  t.push_back({"221 bye\r\n", "<done>"});
  return t;
}

// Takes a by value, so the script's own beginning is extended and the shared ending stays
// unchanged.
std::vector<turn> concat(std::vector<turn> a, const std::vector<turn>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Dialogue : public testing::TestWithParam<dialogue_case> {};

// Plays the server's part: each reply goes into the dialogue, and the step that comes back must
// match the turn. No socket or TLS is involved, so the test itself reports the handshake as done.
TEST_P(Dialogue, FollowsTheScript) {
  const dialogue_case& c = GetParam();
  // Constructed outside the try: an envelope refused at this point fails the test instead of
  // passing as a row's expected failure.
  dialogue talk(c.env);
  std::string failure;
  for (const auto& t : c.turns) {
    SCOPED_TRACE(t.server);
    try {
      step s = talk.on_reply(parse_reply(t.server));
      if (s.what == step::kind::start_tls) {
        EXPECT_EQ("<tls>", t.client);
        // After the handshake the client speaks first and must send EHLO again, because what the
        // server offered in clear no longer counts. That EHLO has no turn of its own, so it is
        // checked here, and the next turn's reply answers it.
        s = talk.tls_started();
        EXPECT_EQ(s.bytes, ehlo);
      } else if (s.what == step::kind::finished) {
        EXPECT_EQ("<done>", t.client);
      } else {
        EXPECT_EQ(s.bytes, t.client);
      }
    } catch (const mb::smtp::error& e) {
      failure = e.what();
      // The conversation is over after an error, so no further reply is fed to the dialogue.
      break;
    }
  }
  if (c.failure.empty()) {
    EXPECT_EQ(failure, "");
  } else {
    // If the dialogue never threw, failure is still empty and the expected text is not found, so a
    // missing error fails the row as well.
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
  }
}

const std::vector<std::string> two{"a@example.com", "b@example.com"};

// Two failing scripts go on after the first refusal. With a recipient refused, the client still
// offers the next one, then throws instead of sending DATA and names only the refused address with
// its reply. With a refused XOAUTH2 token, the 334 challenge is answered by an empty line, and the
// error joins the final 535 text with the decoded challenge.
INSTANTIATE_TEST_SUITE_P(
    Smtp, Dialogue,
    testing::Values(
        dialogue_case{"starttls_when_offered_then_plain_auth", make_env(two),
                      concat({{"220 mx ESMTP\r\n", ehlo},
                              {tls_ehlo, "STARTTLS\r\n"},
                              {"220 ready\r\n", "<tls>"},
                              {auth_ehlo, "AUTH PLAIN " + plain_token + "\r\n"}},
                             after_auth(two)),
                      ""},
        dialogue_case{"login_when_plain_missing", make_env({"a@example.com"}),
                      concat({{"220 mx\r\n", ehlo},
                              {"250-mx\r\n250 AUTH=LOGIN\r\n", "AUTH LOGIN\r\n"},
                              {"334 VXNlcm5hbWU6\r\n", "bWVAZXhhbXBsZS5jb20=\r\n"},
                              {"334 UGFzc3dvcmQ6\r\n", "cHc=\r\n"}},
                             after_auth({"a@example.com"})),
                      ""},
        dialogue_case{"tls_from_start_skips_starttls", make_env({"a@example.com"}, true, true),
                      concat({{"220 mx\r\n", ehlo}, {auth_ehlo, "AUTH PLAIN " + plain_token + "\r\n"}},
                             after_auth({"a@example.com"})),
                      ""},
        dialogue_case{"no_auth_without_tls", make_env({"a@example.com"}, false, false, false),
                      {{"220 mx\r\n", ehlo}, {auth_ehlo, ""}},
                      "offers no encryption"},
        dialogue_case{"auth_after_starttls_needs_no_option", make_env(two, false, false, false),
                      concat({{"220 mx ESMTP\r\n", ehlo},
                              {tls_ehlo, "STARTTLS\r\n"},
                              {"220 ready\r\n", "<tls>"},
                              {auth_ehlo, "AUTH PLAIN " + plain_token + "\r\n"}},
                             after_auth(two)),
                      ""},
        dialogue_case{"required_tls_not_offered", make_env({"a@example.com"}, true),
                      {{"220 mx\r\n", ehlo}, {auth_ehlo, ""}},
                      "does not offer STARTTLS"},
        dialogue_case{"starttls_refused", make_env({"a@example.com"}),
                      {{"220 mx\r\n", ehlo}, {tls_ehlo, "STARTTLS\r\n"}, {"454 not now\r\n", ""}},
                      "454 not now"},
        dialogue_case{"no_auth_offered", make_env({"a@example.com"}),
                      {{"220 mx\r\n", ehlo}, {"250-mx\r\n250 SIZE 100\r\n", ""}},
                      "no usable authentication"},
        dialogue_case{"only_unusable_auth", make_env({"a@example.com"}),
                      {{"220 mx\r\n", ehlo}, {"250-mx\r\n250 AUTH CRAM-MD5 XOAUTH2\r\n", ""}},
                      "no usable authentication"},
        dialogue_case{"wrong_password", make_env({"a@example.com"}),
                      {{"220 mx\r\n", ehlo},
                       {auth_ehlo, "AUTH PLAIN " + plain_token + "\r\n"},
                       {"535 5.7.8 Authentication credentials invalid\r\n", ""}},
                      "535 5.7.8 Authentication credentials invalid"},
        dialogue_case{"greeting_refused", make_env({"a@example.com"}),
                      {{"554 go away\r\n", ""}},
                      "554 go away"},
        dialogue_case{"some_recipients_refused_sends_no_data", make_env(two),
                      {{"220 mx\r\n", ehlo},
                       {auth_ehlo, "AUTH PLAIN " + plain_token + "\r\n"},
                       {"235 ok\r\n", "MAIL FROM:<me@example.com>\r\n"},
                       {"250 ok\r\n", "RCPT TO:<a@example.com>\r\n"},
                       {"550 5.1.1 no such user\r\n", "RCPT TO:<b@example.com>\r\n"},
                       {"250 ok\r\n", ""}},
                      "refused recipients: a@example.com (550 5.1.1 no such user)"},
        dialogue_case{"message_refused", make_env({"a@example.com"}),
                      {{"220 mx\r\n", ehlo},
                       {auth_ehlo, "AUTH PLAIN " + plain_token + "\r\n"},
                       {"235 ok\r\n", "MAIL FROM:<me@example.com>\r\n"},
                       {"250 ok\r\n", "RCPT TO:<a@example.com>\r\n"},
                       {"250 ok\r\n", "DATA\r\n"},
                       {"354 go\r\n", stuffed},
                       {"554 5.7.1 spam\r\n", ""}},
                      "554 5.7.1 spam"},
        dialogue_case{"xoauth2_after_starttls", oauth_env(false),
                      concat({{"220 mx\r\n", ehlo},
                              {"250-mx\r\n250-STARTTLS\r\n250 AUTH PLAIN XOAUTH2\r\n", "STARTTLS\r\n"},
                              {"220 ready\r\n", "<tls>"},
                              {oauth_ehlo, "AUTH XOAUTH2 " + xoauth2_token + "\r\n"}},
                             after_auth({"a@example.com"})),
                      ""},
        dialogue_case{"xoauth2_token_refused_answers_the_challenge", oauth_env(true),
                      {{"220 mx\r\n", ehlo},
                       {oauth_ehlo, "AUTH XOAUTH2 " + xoauth2_token + "\r\n"},
                       {"334 eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIn0=\r\n", "\r\n"},
                       {"535 5.7.8 Authentication failed\r\n", ""}},
                      "535 5.7.8 Authentication failed {\"status\":\"401\",\"schemes\":\"bearer\"}"},
        dialogue_case{"xoauth2_not_offered", oauth_env(true),
                      {{"220 mx\r\n", ehlo}, {auth_ehlo, ""}},
                      "does not offer OAuth sign-in"},
        dialogue_case{"xoauth2_never_in_clear", oauth_env(false, true),
                      {{"220 mx\r\n", ehlo}, {oauth_ehlo, ""}},
                      "token would go over the network in clear"}),
    [](const auto& info) { return std::string(info.param.label); });

// The constructor must throw, before any byte could be sent. The bad lists are an empty one, an
// address with CRLF and a second command, one with a bare LF, and one with a NUL; the NUL needs
// the explicit length 3, or the string would end after "a" and be harmless.
TEST(Dialogue, RefusesEnvelopesThatWouldInjectCommands) {
  const std::vector<std::vector<std::string>> bad{
      {}, {"a@example.com\r\nRCPT TO:<x@example.com>"}, {"a@example.com\n"}, {std::string("a\0b", 3)}};
  for (const auto& recipients : bad) {
    EXPECT_THROW(dialogue{make_env(recipients)}, mb::smtp::error);
  }
  envelope env = make_env({"a@example.com"});
  // The sender is written between angle brackets in MAIL FROM, so this value would close the
  // bracket and start a RSET line of its own.
  env.sender = "me@example.com>\r\nRSET";
  EXPECT_THROW(dialogue{env}, mb::smtp::error);
}

// A line's leading dot is doubled and a line with a single dot ends the data. Dots elsewhere stay,
// as in "c."; a missing final line end is added before the closing dot, but an empty message gets
// the closing dot alone.
TEST(Smtp, DotStuffing) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {".a\r\n..b\r\nc.\r\n", "..a\r\n...b\r\nc.\r\n.\r\n"},
      {".\r\n", "..\r\n.\r\n"},
      {"no end", "no end\r\n.\r\n"},
      {"", ".\r\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mb::smtp::dot_stuff(in), out) << in;
}

// Ports 587 and 25 begin in clear and may change to TLS by STARTTLS. 2525 stands for a port with
// no special meaning, which is treated the same way.
TEST(Smtp, TlsFromTheFirstByteOnlyOnPort465) {
  for (auto [port, tls] : std::vector<std::pair<std::uint16_t, bool>>{{465, true}, {587, false}, {25, false}, {2525, false}}) {
    EXPECT_EQ(mb::smtp::tls_from_start_on(port), tls) << port;
  }
}

}  // namespace
