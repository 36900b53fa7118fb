// The SMTP client against a real aiosmtpd on 127.0.0.1, in each of the
// server's modes: what arrived (envelope, TLS, login, bytes) or why not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/run_awaitable.h"
#include "harness/scripted_server.h"
#include "harness/smtp_server.h"
#include "smtp/client.h"
#include "text/base64.h"

namespace {

using mb::test::SmtpServer;

const std::string user = "sender@example.test";
const std::string password = "s3cret";
// Lines that start with a dot must arrive as they were sent.
const std::string message =
    "Subject: dots\r\nFrom: sender@example.test\r\n\r\n.leading dot\r\n..two\r\n.\r\nend\r\n";

// One row sets up the server (server_tls, server_auth), then the client, then the expected result.
// The last two fields have defaults, so a row that stops at failure expects an encrypted arrival
// and does not allow plain AUTH.
struct client_case {
  const char* label;
  SmtpServer::Tls server_tls;
  bool server_auth;
  bool require_tls;
  bool tls_from_start;
  std::string host;
  // The password the client presents. The server is always started with the file's password
  // constant, so "wrong" here is what brings the 535 reply.
  std::string password;
  std::vector<std::string> recipients;
  std::string failure;  // empty: the message must arrive
  // Read only when failure is empty. The one row that sets it to false also sets allow_plain_auth,
  // since without that option the submission to a plain server is refused.
  bool arrives_encrypted = true;
  bool allow_plain_auth = false;
};

class SmtpClient : public testing::TestWithParam<client_case> {};

// Each row starts its own server, submits one message and turns any exception into a text. An
// empty expected failure means exactly one spooled message with every recorded property checked;
// otherwise the text must name the reason and the spool must be empty. The search for leaked
// passwords runs after both outcomes.
TEST_P(SmtpClient, SubmitsOrFailsWithTheReason) {
  const client_case& c = GetParam();
  // Every server refuses this one address, but only the row that lists it as a recipient is
  // affected.
  SmtpServer server({.tls = c.server_tls, .auth = c.server_auth, .user = user, .password = password,
                     .refuse = {"refused@example.test"}});
  mb::smtp::envelope env;
  env.user = user;
  env.password = c.password;
  env.sender = user;
  env.recipients = c.recipients;
  env.message = message;
  env.require_tls = c.require_tls;
  env.tls_from_start = c.tls_from_start;
  env.allow_plain_auth = c.allow_plain_auth;
  std::string failure;
  // The capture starts before the submission and is ended after the catch, so the log is complete
  // whether submit returns or throws.
  testing::internal::CaptureStderr();
  try {
    mb::test::run_awaitable(mb::smtp::submit(c.host, server.port(), env));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  const std::string log = testing::internal::GetCapturedStderr();
  auto spooled = server.messages();
  if (c.failure.empty()) {
    // Asserted before the spool is looked at: the failure text and the server's log say more than
    // a wrong count, and spooled[0] does not exist when nothing arrived.
    ASSERT_EQ(failure, "") << server.log();
    ASSERT_EQ(spooled.size(), 1u);
    EXPECT_EQ(spooled[0].mail_from, user);
    EXPECT_EQ(spooled[0].rcpt_tos, c.recipients);
    EXPECT_EQ(spooled[0].login, c.server_auth ? user : "");
    EXPECT_EQ(spooled[0].tls, c.arrives_encrypted);
    // Byte for byte, so the dots the client added for the transfer must be gone again and the line
    // with a single dot must not have cut the message short.
    EXPECT_EQ(spooled[0].data, message);
  } else {
    // Only a part is compared, because the full text also carries words that depend on the
    // server's own replies.
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    EXPECT_TRUE(spooled.empty());
  }
  // A password never appears in a failure text nor in the log, in clear or
  // in the base64 forms that AUTH PLAIN and LOGIN send.
  const std::string nul(1, '\0');
  // AUTH PLAIN sends NUL, user, NUL, password as one token. The NUL comes from a one-character
  // string because a "\0" literal would be taken as an empty C string and add nothing.
  const std::string plain_token = nul + user + nul + c.password;
  // The password searched for is the one this row sent, so the row with the wrong password is
  // checked for that one too.
  for (const std::string& secret : {c.password, mb::text::base64_encode(c.password),
                                    mb::text::base64_encode(plain_token)}) {
    EXPECT_EQ(failure.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

const std::vector<std::string> three{"a@example.test", "b@example.test", "c@example.test"};

INSTANTIATE_TEST_SUITE_P(
    Smtp, SmtpClient,
    testing::Values(
        client_case{"starttls_and_auth", SmtpServer::Tls::starttls_required, true, true, false,
                    "localhost", password, three, ""},
        client_case{"starttls_used_when_offered_though_not_required",
                    SmtpServer::Tls::starttls_required, true, false, false, "localhost", password,
                    {"a@example.test"}, ""},
        client_case{"tls_from_the_first_byte", SmtpServer::Tls::implicit, true, false, true,
                    "localhost", password, {"a@example.test"}, ""},
        client_case{"plain_server_allowed", SmtpServer::Tls::none, true, false, false,
                    "localhost", password, {"a@example.test"}, "", false, true},
        client_case{"plain_server_refused_by_default", SmtpServer::Tls::none, true, false, false,
                    "localhost", password, {"a@example.test"}, "offers no encryption"},
        client_case{"plain_server_when_tls_required", SmtpServer::Tls::none, true, true, false,
                    "localhost", password, {"a@example.test"}, "has no STARTTLS"},
        client_case{"wrong_password", SmtpServer::Tls::starttls_required, true, true, false,
                    "localhost", "wrong", {"a@example.test"}, "535"},
        client_case{"server_without_auth", SmtpServer::Tls::starttls_required, false, true, false,
                    "localhost", password, {"a@example.test"}, "no usable authentication"},
        client_case{"refused_recipient_sends_nothing", SmtpServer::Tls::starttls_required, true,
                    true, false, "localhost", password,
                    {"a@example.test", "refused@example.test"}, "refused@example.test (550"},
        // The certificate names localhost only: by address it does not verify,
        // and the submission fails rather than going out in clear.
        client_case{"certificate_not_for_this_host", SmtpServer::Tls::starttls_required, true,
                    false, false, "127.0.0.1", password, {"a@example.test"}, "certificate"}),
    [](const auto& info) { return std::string(info.param.label); });

// AUTH offered without STARTTLS (or with it stripped on the way): the bytes
// the server receives hold no credentials unless plain AUTH is allowed.
TEST(SmtpClientScripted, SendsNoPasswordOverAPlainConnection) {
  using S = mb::test::ScriptedServer;
  // Here '\0' is a char, not a string literal, so adding it does put a NUL between user and
  // password.
  const std::string token = mb::text::base64_encode(std::string(1, '\0') + user + '\0' + password);
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed" : "not allowed");
    // The server offers AUTH but no STARTTLS. When plain AUTH is allowed, the first expect takes
    // EHLO, the second AUTH PLAIN, and after "235 ok" the third takes MAIL FROM, which "421
    // enough" turns down. When it is not allowed, the client gives up after the EHLO reply and the
    // later steps have nothing to answer.
    S server({S::send("220 mx ESMTP\r\n"), S::expect(), S::send("250-mx\r\n250-XXXXXXXX\r\n250 AUTH PLAIN LOGIN\r\n"),
              S::expect(), S::send("235 ok\r\n"), S::expect(), S::send("421 enough\r\n"), S::close()});
    mb::smtp::envelope env;
    env.user = user;
    env.password = password;
    env.sender = user;
    env.recipients = {"a@example.test"};
    env.message = message;
    env.allow_plain_auth = allow;
    std::string failure;
    try {
      mb::test::run_awaitable(mb::smtp::submit("127.0.0.1", server.port(), env));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    std::string received;
    for (const auto& line : server.commands()) received += line + "\n";
    // Checked in both directions: the allowed pass proves that this search does find the token
    // when it is sent, which gives the other pass its meaning.
    EXPECT_EQ(received.find(token) != std::string::npos, allow) << received;
    // The 421 can only be reported by a client that got past the sign-in, so it also shows that
    // the allowed pass went on.
    EXPECT_NE(failure.find(allow ? "421 enough" : "offers no encryption"), std::string::npos) << failure;
  }
}

}  // namespace
