// How a failure thrown by a mailbox step is read back by the callers that act
// on it: its state, its cause and its text, and which failures attempt() keeps
// and which it lets through to the request frame.
#include "serivces/mail_failure.h"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "handle/base_handler.h"
#include "harness/run_awaitable.h"
#include "imap/connection.h"
#include "serivces/mailproxy.h"
#include "serivces/parse_body.h"

namespace {

using boost::asio::awaitable;
using mb::imap::command_error;
using mb::test::run_awaitable;

struct Case {
  const char* name;
  std::exception_ptr thrown;
  MailState state;
  MailCause cause;
  bool command;
  bool retriable;
  std::string text;
};

TEST(MailFailureTest, EachFailureIsReadAsItsStateAndCause) {
  using kind = command_error::kind;
  const Case cases[] = {
      {"NO", std::make_exception_ptr(command_error(kind::no, "SELECT failed: NO no such folder")), MailState::no,
       MailCause::other, true, false, "SELECT failed: NO no such folder"},
      {"BAD", std::make_exception_ptr(command_error(kind::bad, "BAD unknown command")), MailState::bad,
       MailCause::other, true, false, "BAD unknown command"},
      {"lost", std::make_exception_ptr(command_error(kind::lost, "connection reset")), MailState::disconnected,
       MailCause::other, true, false, "connection reset"},
      // Any answer over a bound (a SELECT's too), which is not a message too
      // large: a title must not be rejected for good for it.
      {"oversized answer", std::make_exception_ptr(command_error(kind::oversized, "answer over 1 MiB")), MailState::no,
       MailCause::oversized, true, false, "answer over 1 MiB"},
      {"message too large", std::make_exception_ptr(MessageTooLarge("message over 64 MiB")), MailState::no,
       MailCause::too_large, true, true, "message over 64 MiB"},
      {"folder changed", std::make_exception_ptr(FolderChanged("INBOX", 7)), MailState::no,
       MailCause::folder_changed, false, false, FolderChanged("INBOX", 7).what()},
      {"rejected", std::make_exception_ptr(BodyRejected("no parser reads it")), MailState::no, MailCause::rejected,
       false, false, "no parser reads it"},
      // Refused before anything was sent (a folder name with a line break).
      {"refused here", std::make_exception_ptr(std::invalid_argument("folder name contains CR, LF or NUL; refused")),
       MailState::no, MailCause::other, false, false, "folder name contains CR, LF or NUL; refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MailFailure f = MailFailure::of(c.thrown);
    EXPECT_EQ(f.state(), c.state);
    EXPECT_EQ(f.cause(), c.cause);
    EXPECT_EQ(f.command(), c.command);
    EXPECT_EQ(f.retriable(), c.retriable);
    EXPECT_EQ(f.text(), c.text);
  }
  const MailFailure changed = MailFailure::of(std::make_exception_ptr(FolderChanged("&g0l6P3ux-", 42)));
  EXPECT_EQ(changed.mailbox(), "&g0l6P3ux-");
  EXPECT_EQ(changed.uidvalidity(), 42u);
}

awaitable<int> gives(int n) { co_return n; }

awaitable<int> fails_with_too_large() {
  throw MessageTooLarge("message over 64 MiB");
  co_return 0;
}

awaitable<void> stops_for_missing_argument() {
  throw MissingArgument{"title_id"};
  co_return;
}

awaitable<void> fails_with_folder_changed() {
  throw FolderChanged("INBOX", 9);
  co_return;
}

TEST(MailFailureTest, AttemptKeepsAFailureAndRethrowsItAsItWasThrown) {
  const MailOutcome<int> ok = run_awaitable(attempt(gives(5)));
  ASSERT_TRUE(ok.value);
  EXPECT_EQ(*ok.value, 5);
  EXPECT_FALSE(ok.failure);

  const MailOutcome<int> failed = run_awaitable(attempt(fails_with_too_large()));
  EXPECT_FALSE(failed.value);
  ASSERT_TRUE(failed.failure);
  EXPECT_EQ(failed.failure->cause(), MailCause::too_large);
  // Callers that pass a failure on keep its type: the request frame and the
  // routes above still see a MessageTooLarge.
  EXPECT_THROW(failed.failure->rethrow(), MessageTooLarge);

  const std::optional<MailFailure> changed = run_awaitable(attempt(fails_with_folder_changed()));
  ASSERT_TRUE(changed);
  EXPECT_THROW(changed->rethrow(), FolderChanged);
}

TEST(MailFailureTest, TheMissingArgumentStopPassesThroughToTheFrame) {
  // Kept, it would become a route's own failure reply, and the frame's
  // "argument '...' is necessary" would never be written.
  try {
    run_awaitable(attempt(stops_for_missing_argument()));
    FAIL() << "the stop was kept";
  } catch (const MissingArgument& stop) {
    EXPECT_EQ(stop.key, "title_id");
  }
}

}  // namespace
