// Why an account's login failed reaches the request that needed it: the
// account's name and "登录异常" first, then "：" and the reason, for each
// cause a user can act on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "harness/dovecot.h"
#include "harness/run_awaitable.h"
#include "harness/scripted_server.h"
#include "serivces/account_manager.h"

namespace login_reason {

using mb::test::Dovecot;
using S = mb::test::ScriptedServer;

TEST(LoginReason, FollowsTheAccountNameForEachCause) {
  auto& dovecot = Dovecot::shared();
  const std::string user = dovecot.unique_user("right-pw");
  // An address of this process's own, where nothing serves port 993.
  const std::string lone = "127.78." + std::to_string(getpid() % 250) + "." + std::to_string(getpid() / 250 % 250 + 1);
  S no_starttls({S::send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), S::hang()}, lone);
  struct Case {
    const char* name;
    std::string host;
    int port;
    bool ssl;
    std::string password;
    std::string reason;  // the text after "登录异常：" holds this
  };
  const Case cases[] = {
      {"no server by that name", "no-such-host.invalid", 143, false, "right-pw",
       "connect to no-such-host.invalid:143 failed"},
      {"no encryption offered", lone, no_starttls.port(), false, "right-pw",
       "IMAP server " + lone + " offers no encryption"},
      {"certificate for another name", "127.0.0.1", dovecot.tls_port(), true, "right-pw",
       "certificate not accepted: IP address mismatch"},
      {"password refused, in the server's words", "localhost", dovecot.tls_port(), true, "wrong-pw",
       "Authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ac = std::make_shared<Account>(-1, user, c.password, "", 0, c.host, c.port, c.ssl, false, "example.test");
    std::string failure;
    try {
      mb::test::run_awaitable(ac->get_mail_proxy());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const std::string prefix = user + "登录异常：";
    ASSERT_TRUE(failure.starts_with(prefix)) << failure;
    EXPECT_NE(failure.find(c.reason, prefix.size()), std::string::npos) << failure;
  }
}

}  // namespace login_reason
