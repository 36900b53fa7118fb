// What a connection has selected read-write, followed from commands and
// answers alone (no socket): which commands make it known, which unknown.
#include "imap/selection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using mb::imap::command;
using mb::imap::make_command;
using mb::imap::response;
using mb::imap::selection_tracker;

// Builds a numbered untagged response such as "3 EXISTS". The type is not set here, so it keeps
// the default of a fresh response.
response counted(std::uint32_t n, const char* name) {
  response r;
  r.number = n;
  r.name = name;
  return r;
}

// Builds the answer that ends a command. An empty code stands for an answer without a bracketed
// response code, which the tracker must tell apart from READ-ONLY.
response tagged(const char* status, const char* code = "") {
  response r;
  r.type = response::kind::tagged;
  r.status = status;
  r.code = code;
  return r;
}

// One command with what the server says to it: untagged responses are fed in vector order, and the
// answer closes the exchange.
struct Exchange {
  command cmd;
  std::vector<response> untagged;
  response answer;
};

// Runs each exchange to its answer before the next is queued, as the
// connection does with one command on the wire.
void run(selection_tracker& t, const std::vector<Exchange>& exchanges) {
  for (const auto& e : exchanges) {
    // The ticket from issued() has to be kept until answered(), which uses it to tell this command
    // from others queued since. Untagged responses are fed between sent() and answered(), because
    // they carry the count that the answer then confirms.
    const auto ticket = t.issued(e.cmd);
    t.sent(e.cmd);
    for (const auto& r : e.untagged) t.untagged(r);
    t.answered(ticket, e.cmd, e.answer);
  }
}

const Exchange select_inbox{make_command("SELECT INBOX"), {counted(3, "EXISTS"), counted(0, "RECENT")},
                            tagged("OK", "READ-WRITE")};

TEST(SelectionTracker, CommandsThatMakeTheSelectionKnownOrUnknown) {
  struct Case {
    const char* what;
    std::vector<Exchange> exchanges;
    std::optional<std::uint32_t> inbox_exists;  // nullopt: nothing known selected
  };
  // Numbers before EXPUNGE are message positions, not counts: each such response takes one off, so
  // 3 EXISTS followed by two of them leaves 1. A SELECT answered OK without a code counts as
  // read-write, but without EXISTS there is no count to keep and the selection stays unknown. A
  // refused SELECT still drops the earlier mailbox, while a refused STORE leaves it alone.
  const Case cases[] = {
      {"SELECT answered OK", {select_inbox}, 3},
      {"SELECT without READ-WRITE code", {{make_command("SELECT INBOX"), {counted(2, "EXISTS")}, tagged("OK")}}, 2},
      {"SELECT answered READ-ONLY",
       {{make_command("SELECT INBOX"), {counted(3, "EXISTS")}, tagged("OK", "READ-ONLY")}},
       std::nullopt},
      {"SELECT answered without EXISTS", {{make_command("SELECT INBOX"), {}, tagged("OK")}}, std::nullopt},
      {"EXAMINE after SELECT",
       {select_inbox, {make_command("EXAMINE Sent"), {counted(1, "EXISTS")}, tagged("OK", "READ-ONLY")}},
       std::nullopt},
      {"failed SELECT after SELECT", {select_inbox, {make_command("SELECT Nope"), {}, tagged("NO")}}, std::nullopt},
      {"NOOP reporting new mail", {select_inbox, {make_command("NOOP"), {counted(5, "EXISTS")}, tagged("OK")}}, 5},
      {"EXPUNGE answers count down",
       {select_inbox, {make_command("EXPUNGE"), {counted(2, "EXPUNGE"), counted(1, "EXPUNGE")}, tagged("OK")}},
       1},
      {"FETCH and STORE leave it", {select_inbox, {make_command("UID FETCH 1:2 (FLAGS)"), {}, tagged("OK")},
                                    {make_command("UID STORE 1 +FLAGS.SILENT (\\Seen)"), {}, tagged("NO")}},
       3},
      {"CLOSE", {select_inbox, {make_command("CLOSE"), {}, tagged("OK")}}, std::nullopt},
      {"a SELECT in lower case", {{make_command("select INBOX"), {counted(3, "EXISTS")}, tagged("OK")}}, 3},
      {"RENAME", {select_inbox, {make_command("RENAME INBOX Old"), {}, tagged("OK")}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    selection_tracker t;
    run(t, c.exchanges);
    if (!c.inbox_exists) {
      EXPECT_FALSE(t.read_write());
      continue;
    }
    // The lines below dereference the optional, so an empty one has to end the test here.
    ASSERT_TRUE(t.read_write());
    EXPECT_EQ(t.read_write()->name, "INBOX");
    EXPECT_EQ(t.read_write()->exists, *c.inbox_exists);
  }
}

TEST(SelectionTracker, ACommandQueuedBehindTheSelectKeepsItUnknown) {
  selection_tracker t;
  const command select = make_command("SELECT INBOX");
  const command examine = make_command("EXAMINE INBOX");
  const auto select_ticket = t.issued(select);
  t.sent(select);
  // From here a second selecting command is outstanding, so the SELECT's answer alone can no
  // longer say what will be selected for later commands.
  const auto examine_ticket = t.issued(examine);  // queued while SELECT is out
  t.untagged(counted(3, "EXISTS"));
  t.answered(select_ticket, select, tagged("OK", "READ-WRITE"));
  EXPECT_FALSE(t.read_write()) << "the EXAMINE will run before anything queued now";
  t.sent(examine);
  t.untagged(counted(3, "EXISTS"));
  t.answered(examine_ticket, examine, tagged("OK", "READ-ONLY"));
  // The EXAMINE has now been answered too, but it opened the mailbox read-only.
  EXPECT_FALSE(t.read_write());

  // A NOOP queued behind a SELECT changes nothing.
  const auto again = t.issued(select);
  // Issued but neither sent nor answered: a command that cannot change the selection may stay
  // queued without hiding the SELECT's result.
  t.issued(make_command("NOOP"));
  t.sent(select);
  t.untagged(counted(4, "EXISTS"));
  t.answered(again, select, tagged("OK"));
  ASSERT_TRUE(t.read_write());
  EXPECT_EQ(t.read_write()->exists, 4u);
}

TEST(SelectionTracker, ALossForgetsTheSelection) {
  selection_tracker t;
  run(t, {select_inbox});
  ASSERT_TRUE(t.read_write());
  t.lost();
  EXPECT_FALSE(t.read_write());
}

TEST(SelectionTracker, MailboxReadBackFromTheSelectCommand) {
  const struct {
    std::string text;
    std::optional<std::string> mailbox;
  } cases[] = {
      {"SELECT INBOX", "INBOX"},
      {"SELECT &g0l6P3ux-", "&g0l6P3ux-"},
      {"SELECT \"Sent Messages\"", "Sent Messages"},
      {"SELECT \"a \\\"quoted\\\" \\\\ name\"", "a \"quoted\" \\ name"},
      {"SELECT \"unterminated", std::nullopt},
      {"SELECT \"a\" extra", std::nullopt},
      {"SELECT a b", std::nullopt},
      {"SELECT", std::nullopt},
      {"EXAMINE INBOX", std::nullopt},
      {"UID FETCH 1 (FLAGS)", std::nullopt},
  };
  // Only a SELECT with exactly one complete mailbox argument yields a name. Quotes are removed and
  // backslash escapes undone, while the encoded name with & is returned as it stands.
  for (const auto& c : cases) EXPECT_EQ(mb::imap::selected_by(make_command(c.text)), c.mailbox) << c.text;
  // A name too awkward for a quoted string travels as a literal: not read back.
  EXPECT_EQ(mb::imap::selected_by(mb::imap::make_literal_command("SELECT", "x")), std::nullopt);
  // Whatever astring() quotes must read back as the same name, here one with quotes inside it.
  EXPECT_EQ(mb::imap::selected_by(make_command(std::string("SELECT ") + mb::imap::astring("a \"b\""))), "a \"b\"");
  // The verb is the first word alone, in upper case, so UID FETCH and UID STORE both give UID.
  EXPECT_EQ(mb::imap::command_verb(make_command("uid fetch 1 (FLAGS)")), "UID");
}

}  // namespace
