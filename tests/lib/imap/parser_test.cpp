// The response parser over real server answers (Dovecot 2.3's own wording),
// fed whole, one byte at a time and split at every position.
#include "imap/parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "imap/format.h"

namespace {

using mb::imap::limits;
using mb::imap::parse_response;
using mb::imap::parse_result;
using mb::imap::response;
using mb::imap::response_reader;
using mb::imap::value;

// A canonical text of a parsed response, so each table row states plainly
// what the parser must have understood.
std::string render(const value& v) {
  // The marks keep the kinds apart: a number 5 gives #5, a string '5' and an atom 5, so a row
  // fails when the parser gets the text right but the kind wrong. Lists call render again for each
  // item, with one blank between items.
  switch (v.type) {
    case value::kind::nil: return "NIL";
    case value::kind::number: return "#" + v.text;
    case value::kind::atom: return v.text;
    case value::kind::string: return "'" + v.text + "'";
    case value::kind::list: {
      std::string s = "(";
      for (std::size_t i = 0; i < v.items.size(); ++i) s += (i ? " " : "") + render(v.items[i]);
      return s + ")";
    }
  }
  // Reached only by a type outside the listed kinds. The switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return "?";
}

// Parts come in a fixed order and empty ones are left out, so a field the parser filled by mistake
// shows up as extra text. "* 3 EXISTS" gives "* n=3 EXISTS".
std::string render(const response& r) {
  std::string s;
  switch (r.type) {
    // Returns at once, as a continuation has only its text. With no text the blank after the plus
    // remains, which is why the bare continuation row expects "+ ".
    case response::kind::continuation: return "+ " + r.text;
    case response::kind::tagged: s = "tag=" + r.tag; break;
    case response::kind::untagged: s = "*"; break;
  }
  // Tests whether a number is present, not whether it is nonzero, so "* 0 RECENT" still shows n=0.
  if (r.number) s += " n=" + std::to_string(*r.number);
  if (!r.name.empty()) s += " " + r.name;
  if (!r.status.empty()) s += " " + r.status;
  if (!r.code.empty()) {
    s += " [" + r.code;
    for (const auto& a : r.code_args) s += " " + render(a);
    s += "]";
  }
  if (!r.text.empty()) s += " text=" + r.text;
  for (const auto& d : r.data) s += " " + render(d);
  if (r.oversized) s += " OVERSIZED";
  return s;
}

// Feeds the bytes to one reader in pieces that end at the given cuts and renders each response as
// it comes out. The cuts must be ascending and within the text. With {3} on ten bytes the pieces
// are bytes 0 to 2 and 3 to 9; with no cuts the whole text goes in at once.
std::vector<std::string> read_all(std::string_view bytes, std::vector<std::size_t> cuts,
                                  limits lim = {}) {
  response_reader reader(lim);
  std::vector<std::string> out;
  std::size_t at = 0;
  // The end of the text is the last cut, so the remainder is fed too. cuts is taken by value for
  // this.
  cuts.push_back(bytes.size());
  for (std::size_t cut : cuts) {
    reader.feed(bytes.substr(at, cut - at));
    at = cut;
    // One piece may complete several responses or none, so next is called until it gives false.
    // The same r is filled again within a piece, so anything left over from the response before
    // would show in the rendered text.
    response r;
    while (reader.next(r)) out.push_back(render(r));
  }
  // A complete transcript must leave nothing behind; leftover bytes would mean the reader
  // misjudged where a response ends.
  EXPECT_EQ(reader.buffered(), 0u);
  return out;
}

// Gives 1 to n - 1, and read_all adds n itself. For n = 4 the cuts are 1, 2, 3 and then 4, which
// makes four pieces of one byte.
std::vector<std::size_t> every_byte(std::size_t n) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < n; ++i) cuts.push_back(i);
  return cuts;
}

// expected holds one line in render's form for each response in bytes, in order of arrival.
struct Transcript {
  const char* name;
  std::string bytes;
  std::vector<std::string> expected;
};

const std::vector<Transcript>& transcripts() {
  // A count in braces at the end of a line announces that many raw bytes, after which the response
  // goes on. In RFC822 {8} the eight bytes are "ab\r\ncd\r\n", so the line breaks inside them end
  // nothing. A change to such a value needs its count changed as well. Keywords come out in
  // capitals, while free text keeps its case.
  static const std::vector<Transcript> table = {
      {"greeting with capabilities",
       "* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ STARTTLS "
       "AUTH=PLAIN AUTH=LOGIN] Dovecot (Debian) ready.\r\n",
       {"* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ STARTTLS "
        "AUTH=PLAIN AUTH=LOGIN] text=Dovecot (Debian) ready."}},
      {"capability data and tagged OK",
       "* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\nA1 OK Pre-login capabilities listed, "
       "post-login capabilities have more.\r\n",
       {"* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED",
        "tag=A1 OK text=Pre-login capabilities listed, post-login capabilities have more."}},
      {"login refused",
       "A3 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
       {"tag=A3 NO [AUTHENTICATIONFAILED] text=Authentication failed."}},
      {"list with flags, delimiter and quoted names",
       "* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
       "* LIST (\\HasNoChildren) \"/\" \"Sent Messages\"\r\n"
       "* LIST (\\HasChildren) \"/\" Parent\r\n"
       "* LIST (\\HasNoChildren) \"/\" &g0l6P3ux-\r\n"
       "* LIST (\\Noselect \\HasChildren) NIL \"a \\\"b\\\\c\"\r\n"
       "A4 OK List completed (0.001 + 0.000 secs).\r\n",
       {"* LIST (\\HasNoChildren) '/' INBOX", "* LIST (\\HasNoChildren) '/' 'Sent Messages'",
        "* LIST (\\HasChildren) '/' Parent", "* LIST (\\HasNoChildren) '/' &g0l6P3ux-",
        "* LIST (\\Noselect \\HasChildren) NIL 'a \"b\\c'",
        "tag=A4 OK text=List completed (0.001 + 0.000 secs)."}},
      {"list name as a literal",
       "* LIST () \"/\" {5}\r\nab cd\r\n",
       {"* LIST () '/' 'ab cd'"}},
      {"examine",
       "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
       "* OK [PERMANENTFLAGS ()] Read-only mailbox.\r\n"
       "* 3 EXISTS\r\n* 0 RECENT\r\n"
       "* OK [UIDVALIDITY 1765800000] UIDs valid\r\n"
       "* OK [UIDNEXT 4] Predicted next UID\r\n"
       "A5 OK [READ-ONLY] Examine completed (0.001 + 0.000 secs).\r\n",
       {"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)",
        "* OK [PERMANENTFLAGS ()] text=Read-only mailbox.", "* n=3 EXISTS", "* n=0 RECENT",
        "* OK [UIDVALIDITY #1765800000] text=UIDs valid", "* OK [UIDNEXT #4] text=Predicted next UID",
        "tag=A5 OK [READ-ONLY] text=Examine completed (0.001 + 0.000 secs)."}},
      {"select with permanent flags wildcard",
       "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] Flags "
       "permitted.\r\n",
       {"* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] text=Flags "
        "permitted."}},
      {"header fields fetch",
       "* 1 FETCH (UID 7 BODY[HEADER.FIELDS (MESSAGE-ID FROM TO SUBJECT DATE CC BCC)] {31}\r\n"
       "From: a@b.c\r\nSubject: hello\r\n\r\n)\r\n"
       "* 2 FETCH (UID 9 BODY[HEADER.FIELDS (MESSAGE-ID FROM TO SUBJECT DATE CC BCC)] {2}\r\n"
       "\r\n)\r\n",
       {"* n=1 FETCH (UID #7 BODY[HEADER.FIELDS (MESSAGE-ID FROM TO SUBJECT DATE CC BCC)] 'From: "
        "a@b.c\r\nSubject: hello\r\n\r\n')",
        "* n=2 FETCH (UID #9 BODY[HEADER.FIELDS (MESSAGE-ID FROM TO SUBJECT DATE CC BCC)] "
        "'\r\n')"}},
      {"flags, internaldate, whole message and partial",
       "* 12 FETCH (UID 40 FLAGS (\\Seen $Forwarded))\r\n"
       "* 12 FETCH (UID 40 INTERNALDATE \"15-Dec-2026 10:00:00 +0000\")\r\n"
       "* 12 FETCH (UID 40 RFC822 {8}\r\nab\r\ncd\r\n FLAGS (\\Seen))\r\n"
       "* 12 FETCH (BODY[]<0> {3}\r\nxyz)\r\n",
       {"* n=12 FETCH (UID #40 FLAGS (\\Seen $Forwarded))",
        "* n=12 FETCH (UID #40 INTERNALDATE '15-Dec-2026 10:00:00 +0000')",
        "* n=12 FETCH (UID #40 RFC822 'ab\r\ncd\r\n' FLAGS (\\Seen))",
        "* n=12 FETCH (BODY[]<0> 'xyz')"}},
      {"unsolicited counts, expunge and flag change",
       "* 4 EXISTS\r\n* 1 RECENT\r\n* 2 EXPUNGE\r\n* 3 FETCH (FLAGS (\\Deleted))\r\n",
       {"* n=4 EXISTS", "* n=1 RECENT", "* n=2 EXPUNGE", "* n=3 FETCH (FLAGS (\\Deleted))"}},
      {"continuation for a literal, then append uid",
       "+ OK\r\nA9 OK [APPENDUID 1765800000 5] Append completed (0.002 + 0.000 secs).\r\n",
       {"+ OK", "tag=A9 OK [APPENDUID #1765800000 #5] text=Append completed (0.002 + 0.000 secs)."}},
      {"bare continuation", "+\r\n", {"+ "}},
      {"no such mailbox",
       "A6 NO [NONEXISTENT] Mailbox doesn't exist: Nope (0.001 + 0.000 secs).\r\n",
       {"tag=A6 NO [NONEXISTENT] text=Mailbox doesn't exist: Nope (0.001 + 0.000 secs)."}},
      {"bad command with a code holding free text",
       "A7 BAD [ALERT free text, here] Error in IMAP command\r\n",
       {"tag=A7 BAD [ALERT free text, here] text=Error in IMAP command"}},
      {"a code whose arguments are not IMAP keeps only its name",
       "A8 NO [BADCHARSET (UTF-8] no\r\n",
       {"tag=A8 NO [BADCHARSET] text=no"}},
      {"bye from a kick",
       "* BYE Kicked by admin (0.001 + 0.000 secs).\r\n",
       {"* BYE text=Kicked by admin (0.001 + 0.000 secs)."}},
      {"status without text, bare LF ends, lower-case keywords",
       "* ok\n* 5 exists\nA1 ok done\n",
       {"* OK", "* n=5 EXISTS", "tag=A1 OK text=done"}},
      {"an unclosed bracket is only text",
       "A2 OK [weird text\r\n",
       {"tag=A2 OK text=[weird text"}},
      {"empty literal and 8-bit bytes",
       "* 1 FETCH (BODY[] {0}\r\n UID 3 X-NAME \"\xe4\xb8\xad\")\r\n",
       {"* n=1 FETCH (BODY[] '' UID #3 X-NAME '\xe4\xb8\xad')"}},
  };
  return table;
}

// The pieces a network read delivers can end anywhere, between CR and LF or inside a literal's
// count, so the result must not depend on the cuts.
TEST(ImapParser, TranscriptsParseWholeByteByByteAndSplitAnywhere) {
  for (const auto& t : transcripts()) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(read_all(t.bytes, {}), t.expected);
    EXPECT_EQ(read_all(t.bytes, every_byte(t.bytes.size())), t.expected);
    for (std::size_t cut = 1; cut < t.bytes.size(); ++cut) {
      // ASSERT ends the test at the first bad cut; otherwise one fault could be reported once for
      // nearly every position.
      ASSERT_EQ(read_all(t.bytes, {cut}), t.expected) << "split at " << cut;
    }
  }
}

TEST(ImapParser, NeedMoreAsksForTheWholeLiteralAtOnce) {
  std::string head = "* 1 FETCH (RFC822 {1000}\r\n";
  response r;
  parse_result res = parse_response(head + "abc", r);
  ASSERT_EQ(res.status, parse_result::kind::need_more);
  // The size is the total from the start of the response, not what is still missing. The head is
  // 26 bytes, so it is 1026, although 29 bytes are already there. A caller can wait for that total
  // instead of parsing again after every read.
  EXPECT_EQ(res.size, head.size() + 1000);
}

// Each input goes through both ways in: parse_response reports the error in its result, while
// response_reader throws.
TEST(ImapParser, MalformedInputIsAnErrorNotACrash) {
  // The rows that break off inside a list, a quoted string or a section must be errors and not
  // need_more: once the line has ended without announcing a literal, no further bytes could
  // complete it.
  const std::pair<const char*, std::string> cases[] = {
      {"tagged status that is not one", "A1 MAYBE fine\r\n"},
      {"CR inside a line", "* OK a\rb\r\n"},
      {"line break inside a quoted string", "* LIST () \"/\" \"a\r\nb\"\r\n"},
      {"unterminated list", "* LIST (\\Seen \r\n"},
      {"literal count not a number", "* 1 FETCH (RFC822 {x}\r\n"},
      {"literal count out of range", "* 1 FETCH (RFC822 {99999999999999999999999}\r\n"},
      {"number out of range", "* 99999999999 EXISTS\r\n"},
      {"no blank after the star", "*OK\r\n"},
      {"stray close", "* SEARCH )\r\n"},
      {"control byte", std::string("* SEARCH \x01\r\n")},
      {"unterminated section", "* 1 FETCH (BODY[HEADER\r\n"},
      {"lists nested too deeply", "* X " + std::string(100, '(') + std::string(100, ')') + "\r\n"},
      {"empty tag", " OK x\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    response r;
    EXPECT_EQ(parse_response(bytes, r).status, parse_result::kind::error);
    response_reader reader;
    // The exception may come at any byte, so the whole loop stands inside the macro.
    EXPECT_THROW(
        {
          for (char c : bytes) {
            // The view points at the loop variable, which is overwritten at the next step, so the
            // reader has to take the byte over during the call.
            reader.feed(std::string_view(&c, 1));
            while (reader.next(r)) {
            }
          }
        },
        std::runtime_error);
  }
}

TEST(ImapParser, LongLinesAreRefusedEvenBeforeTheirEnd) {
  limits lim;
  // Both lines below are 109 bytes before any line end: 9 for "* SEARCH " and 100 digits.
  lim.max_line = 64;
  response r;
  // There is no line end here, yet the answer is an error and not need_more. Otherwise a line that
  // never ends would be collected without bound.
  EXPECT_EQ(parse_response("* SEARCH " + std::string(100, '1'), r, lim).status,
            parse_result::kind::error);
  EXPECT_EQ(parse_response("* SEARCH " + std::string(100, '1') + "\r\n", r, lim).status,
            parse_result::kind::error);
  // Literal bytes do not count towards a line.
  std::string big = "* 1 FETCH (RFC822 {200}\r\n" + std::string(200, 'x') + ")\r\n";
  // The line's own bytes are 25 before the literal and 3 after it, well under 64.
  EXPECT_EQ(parse_response(big, r, lim).status, parse_result::kind::complete);
}

// Dropping a literal must not lose the place in the stream: its bytes are still counted off, so
// the FLAGS after it and the next two responses are read as usual.
TEST(ImapParser, AnOversizedLiteralIsDroppedAndOnlyItsResponseMarked) {
  limits lim;
  // The first literal has 20 bytes and is over this limit, the second has 3 and is kept.
  lim.max_literal = 10;
  const std::string bytes = "* 1 FETCH (UID 5 RFC822 {20}\r\n01234567890123456789 FLAGS ())\r\n"
                            "* 2 FETCH (UID 6 RFC822 {3}\r\nabc)\r\nA1 OK done\r\n";
  const std::vector<std::string> expected = {"* n=1 FETCH (UID #5 RFC822 '' FLAGS ()) OVERSIZED",
                                             "* n=2 FETCH (UID #6 RFC822 'abc')",
                                             "tag=A1 OK text=done"};
  EXPECT_EQ(read_all(bytes, {}, lim), expected);
  EXPECT_EQ(read_all(bytes, every_byte(bytes.size()), lim), expected);
  for (std::size_t cut = 1; cut < bytes.size(); ++cut)
    ASSERT_EQ(read_all(bytes, {cut}, lim), expected) << "split at " << cut;
}

TEST(ImapParser, AResponseHoldsAtMostItsCountOfItems) {
  // Each "()" is a value many times its two bytes; past the count the
  // response is refused rather than built.
  auto lists = [](std::size_t n) {
    // This prefix is four bytes long, and the nested row below cuts it off with substr(4); the two
    // must change together.
    std::string s = "* X ";
    for (std::size_t i = 0; i < n; ++i) s += "()";
    return s + "\r\n";
  };
  // Taken from the default limits, but the message compared below spells the number out, so a new
  // default needs a new text there.
  const std::size_t cap = limits{}.max_items;
  // In the nested row the outer list counts as one item, so the same number of empty lists inside
  // it goes one over.
  const struct {
    const char* name;
    std::string bytes;
    parse_result::kind status;
  } cases[] = {
      {"empty lists up to the count", lists(cap), parse_result::kind::complete},
      {"one empty list more", lists(cap + 1), parse_result::kind::error},
      {"nested items count too", "* X (" + lists(cap).substr(4), parse_result::kind::error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    response r;
    const parse_result res = parse_response(c.bytes, r);
    EXPECT_EQ(res.status, c.status);
    if (c.status == parse_result::kind::error) {
      // The position after " at byte" is cut off before comparing. The text matters as much as the
      // status: the nested row never closes its outer list, and only the message shows that the
      // count refused it and not the missing bracket.
      EXPECT_EQ(res.error.substr(0, res.error.find(" at byte")),
                "malformed server response: more than 100000 items in one response");
    }
  }
  // A response code's arguments are only a reading of its text: too many
  // leaves the code bare and the response whole.
  limits lim;
  // Four arguments follow the X, one more than this allows.
  lim.max_items = 3;
  response r;
  ASSERT_EQ(parse_response("* OK [X a b c d] text\r\n", r, lim).status, parse_result::kind::complete);
  EXPECT_EQ(render(r), "* OK [X] text=text");
}

// The budget covers a whole response, literals included, while the limits on a line or a single
// literal look at one piece of it.
TEST(ImapReader, AResponseOverItsBudgetIsRefusedBeforeItsBytesAreKept) {
  limits lim;
  lim.max_response = 1000;
  const std::string part(600, 'x');
  // In the first row 630 bytes are fed and 600 more announced, 1230 in all, so it is refused
  // before any byte of the second literal arrives. The second row is 1124 bytes long and has not
  // reached its line end.
  const std::pair<const char*, std::string> cases[] = {
      {"a literal announced past it", "* 1 FETCH (A {600}\r\n" + part + " B {600}\r\n"},
      {"a line that runs past it", "* 1 FETCH (A {600}\r\n" + part + " B \"" + std::string(500, 'b')},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    response_reader reader(lim);
    reader.feed(bytes);
    response r;
    try {
      // feed stands outside the try block, so the refusal has to come from next.
      reader.next(r);
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "server response over the budget of 1000 bytes");
    }
    // The refusal also lets go of the 600 bytes of the first literal that had already arrived.
    EXPECT_EQ(reader.buffered(), 0u);
    reader.feed(part);  // nothing more is kept once refused
    EXPECT_EQ(reader.buffered(), 0u);
  }
  // Up to the budget, the same response is read.
  const std::string whole = "* 1 FETCH (A {600}\r\n" + part + ")\r\n";
  // The budget is set to exactly the length of the response, 20 + 600 + 3 = 623 bytes, which shows
  // that the bound itself is still allowed.
  lim.max_response = whole.size();
  EXPECT_EQ(read_all(whole, {}, lim), std::vector<std::string>{"* n=1 FETCH (A '" + part + "')"});
}

// Braces announce a literal only at the end of a line that carries data. After a status word or
// inside quotes they are plain text, and taking them for a count would swallow the start of the
// next response.
TEST(ImapReader, FindsEachResponseEndWhateverItsLiteralsAndStatusTexts) {
  const std::string big(300 * 1024, 'b');     // kept apart from the buffer
  const std::string edge(256 * 1024 - 1, 'e');  // the largest kept inline
  // The counts come from the strings themselves, so the sizes above can change freely. The last
  // literal has a plus after its count and must be read like the others.
  const std::string bytes =
      "* OK see {5}\r\n"                       // a status text, not a literal
      "A1 NO refused {3}\r\n"
      "* LIST () \"/\" \"a {5}\"\r\n"           // inside quotes
      "* 1 FETCH (UID 4 BODY[] {" + std::to_string(big.size()) + "}\r\n" + big +
      " X {0}\r\n X-EDGE {" + std::to_string(edge.size()) + "+}\r\n" + edge + ")\r\n"
      "A2 OK done\r\n";
  const std::vector<std::string> expected = {
      "* OK text=see {5}", "tag=A1 NO text=refused {3}", "* LIST () '/' 'a {5}'",
      "* n=1 FETCH (UID #4 BODY[] '" + big + "' X '' X-EDGE '" + edge + "')", "tag=A2 OK text=done"};
  EXPECT_EQ(read_all(bytes, {}), expected);
  EXPECT_EQ(read_all(bytes, every_byte(bytes.size())), expected);
  // At some 569,000 bytes the text is too long to try every cut. 30 falls inside the {3} of the
  // second line, 80 just before the brace that announces the first large literal, the half inside
  // that literal, and the last one five bytes before the end of the second.
  for (std::size_t cut : {std::size_t{30}, std::size_t{80}, bytes.size() / 2, bytes.size() - 20})
    EXPECT_EQ(read_all(bytes, {cut}), expected) << "split at " << cut;
}

TEST(ImapReader, CountsAnAnnouncedLiteralBeforeItsBytesArrive) {
  response_reader reader;
  reader.feed("* 1 EXISTS\r\n");
  response r;
  ASSERT_TRUE(reader.next(r));
  // The 12 bytes of the first response still count after it was taken out, so this is a running
  // total and not what is held now.
  EXPECT_EQ(reader.committed_bytes(), 12u);
  const std::string head = "* 1 FETCH (BODY[] {50000000}\r\n";
  reader.feed(head);
  EXPECT_FALSE(reader.next(r));
  // 12 + 30 + 50000000 = 50000042, although only 42 bytes have arrived. A caller can thus act on
  // the size of a literal as soon as it is announced.
  EXPECT_EQ(reader.committed_bytes(), 12u + head.size() + 50000000u);
}

// Wrapped in 64 bits, the first count would become 1 and the reader would take the rest of the
// message for responses. In 32 bits the last number, 2^32, would become 0.
TEST(ImapReader, NumbersThatOverflowAreMalformedNotWrapped) {
  const char* cases[] = {
      "* 1 FETCH (RFC822 {18446744073709551617}\r\n",  // 2^64 + 1
      "* 1 FETCH (RFC822 {4611686018427387905}\r\n",   // over the bound of 2^62
      "* 4294967296 EXISTS\r\n",
  };
  for (const char* bytes : cases) {
    SCOPED_TRACE(bytes);
    response r;
    EXPECT_EQ(parse_response(bytes, r).status, parse_result::kind::error);
    response_reader reader;
    reader.feed(bytes);
    EXPECT_THROW(reader.next(r), std::runtime_error);
  }
}

TEST(ImapReader, ALineOverTheLimitFedByteByByteIsRefusedWithoutRescanning) {
  // Each byte is looked at once: a line of 16 MiB fed a byte at a time takes
  // as long as reading it whole, not 16 Mi times as long.
  response_reader reader;
  // The quoted string is opened and never closed, so the line can only grow until the limit stops
  // it.
  reader.feed("* 1 FETCH (X \"");
  response r;
  const auto started = std::chrono::steady_clock::now();
  const std::size_t limit = limits{}.max_line;
  bool refused = false;
  // The bound only ends a run in which nothing is refused. The 14 bytes already fed count towards
  // the line, so the refusal is due shortly before it.
  for (std::size_t i = 0; i <= limit && !refused; ++i) {
    const char c = 'z';
    reader.feed(std::string_view(&c, 1));
    try {
      reader.next(r);
    } catch (const std::runtime_error& e) {
      // 16777216 is 16 * 1024 * 1024, the default max_line spelled out; the text must follow when
      // the default changes.
      EXPECT_EQ(std::string(e.what()), "malformed server response: response line longer than 16777216 bytes");
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  // The time is printed and not checked, so a slow machine does not fail the test. Someone has to
  // look at the figure to notice that reading has become quadratic.
  std::printf("[ figures  ] 16 MiB line fed byte by byte: %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// A text goes out bare only if the server would read it back as one atom. A blank, a quote, a
// backslash, a closing bracket, a brace, a wildcard, a tab or an 8-bit byte puts it in quotes,
// where only the quote and the backslash get a backslash in front.
TEST(ImapFormat, ValuesAreWrittenAsAtomsOrQuotedStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"INBOX", "INBOX"},
      {"&g0l6P3ux-", "&g0l6P3ux-"},
      {"Parent/Child", "Parent/Child"},
      {"Sent Messages", "\"Sent Messages\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"x]", "\"x]\""},
      {"*", "\"*\""},
      {"50%", "\"50%\""},
      {"{3}", "\"{3}\""},
      {"tab\there", "\"tab\there\""},
      {"\xe8\x8d\x89", "\"\xe8\x8d\x89\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mb::imap::astring(in), out) << in;
}

// A line break inside quotes would end the command early, and the server would take the rest for a
// new one. Backslashes cannot help there, so such values are refused with an exception.
TEST(ImapFormat, LineBreaksAndNulNeverGoOutQuoted) {
  // The NUL case gives its length, as the literal would otherwise stop after the "a".
  for (std::string bad : {std::string("a\r\nb"), std::string("a\nb"), std::string("a\rb"),
                          std::string("a\0b", 3)}) {
    // Both are checked because quote can be called directly, without astring choosing the form
    // first.
    EXPECT_THROW(mb::imap::astring(bad), std::invalid_argument);
    EXPECT_THROW(mb::imap::quote(bad), std::invalid_argument);
  }
}

}  // namespace
