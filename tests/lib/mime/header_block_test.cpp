// Header blocks split directly must come out as GMime's parser gives them;
// GMime itself is the reference here.
#include "mime/header_block.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mime/mime_part.h"

namespace {

using mb::mime::header_field;

TEST(HeaderBlock, SplitsAsGMimeDoes) {
  struct Case {
    const char* what;
    std::string text;
    bool direct;  // split without GMime
  };
  const Case cases[] = {
      {"the fields a header fetch gives",
       "Subject: =?UTF-8?B?5oql5ZGK?=\r\nFrom: a@example.test\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\n", true},
      {"folds with a space and a tab, a blank fold", "Subject: one\r\n two\r\n\tthree\r\n \r\nTo: b\r\n\r\n", true},
      {"no blank after the colon, an empty value", "Subject:x\r\nCc:\r\nTo: b\r\n\r\n", true},
      {"bare LF line ends", "Subject: y\nTo: z\n\n", true},
      {"a CR inside a value", "Subject: a\rb\r\nTo: z\r\n\r\n", true},
      {"8-bit bytes in a value", "Subject: \xc4\xe3\xba\xc3\r\n\r\n", true},
      {"no end of line at the end", "Subject: no end", true},
      {"text after the blank line", "Subject: a\r\n\r\nTo: not a header\r\n", true},
      {"nothing", "", true},
      {"only the blank line", "\r\n", true},
      {"blank before the colon", "Subject : y\r\nTo\t: z\r\n\r\n", false},
      {"a line without a colon in the middle, with its fold", "Subject: y\r\nbad\r\n cont\r\nTo: z\r\n\r\n", false},
      {"a line without a colon first", "bad\r\nSubject: y\r\n\r\n", false},
      {"an mbox From line first", "From someone\r\nSubject: y\r\n\r\n", false},
      {"a fold first", " lead: x\r\nSubject: y\r\n\r\n", false},
      {"an empty name", ":x\r\nSubject: y\r\n\r\n", false},
      {"a name with a blank inside", "Sub ject: y\r\nTo: z\r\n\r\n", false},
      {"8-bit and control bytes in names", "S\xe4: y\r\nX-\x01: q\r\nTo: z\r\n\r\n", false},
      {"Content fields", "Subject: y\r\nContent-Type: text/plain\r\nCONTENT-ID: <x>\r\nTo: z\r\n\r\n", false},
      {"a NUL byte", std::string("Subject: a\0b\r\n\r\n", 15), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mb::mime::split_well_formed_header(c.text).has_value(), c.direct);
    EXPECT_EQ(mb::mime::header_fields(c.text), mb::mime::header_fields_by_gmime(c.text));
  }
}

TEST(HeaderBlock, NamesAndRawValuesAsWritten) {
  const std::vector<header_field> expected = {{"Subject", " one\r\n two\r\n"}, {"to", "b\r\n"}, {"X-1", ""}};
  EXPECT_EQ(mb::mime::header_fields("Subject: one\r\n two\r\nto:b\r\nX-1:"), expected);
}

TEST(HeaderBlockStart, SkipsBlankLinesOnlyBeforeAHeader) {
  struct StartCase {
    const char* what;
    std::string text;
    size_t start;
  };
  const StartCase cases[] = {
      {"a header at once", "Subject: a\r\n\r\nbody", 0},
      {"an empty line first", "\r\nSubject: a\r\n\r\nbody", 2},
      {"empty and blank lines", "\r\n \t\r\n\nFrom: b\r\n fold\r\nSubject: a\r\n\r\nbody", 7},
      {"bare LF", "\n\nSubject: a\n", 2},
      {"a header without its blank line and body", "\r\nSubject: a", 2},
      {"a body after the blank line, no header", "\r\nonly a body\r\n", 0},
      {"prose whose first line looks like a field", "\r\nNote: call me\r\nabout the order\r\n", 0},
      {"a fold first after the blank", "\r\n folded: x\r\nSubject: a\r\n", 0},
      {"only blank lines", "\r\n \r\n", 0},
      {"a blank last line without its end", "\r\n  ", 0},
      {"nothing", "", 0},
  };
  for (const StartCase& c : cases) {
    EXPECT_EQ(mb::mime::header_block_start(c.text), c.start) << c.what;
  }
}

// The fields GMime gives the body part (Content-*) and the body stay as they
// were; what reads a body sees the same part.
TEST(BodyFieldsOnly, TheBodyPartStaysAsGMimeBuildsIt) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> lean;
  };
  const Case cases[] = {
      {"other fields and their folds go, the first and MIME-Version stay",
       "Received: from a\r\n by b\r\nFrom: x@example.test\r\nContent-Type: text/plain;\r\n charset=utf-8\r\n"
       "X-Spam: yes\r\n\tno\r\nMIME-Version: 1.0\r\nSubject: s\r\n\r\nbody\r\nTo: not a field\r\n",
       "Received: from a\r\n by b\r\nContent-Type: text/plain;\r\n charset=utf-8\r\nMIME-Version: 1.0\r\n\r\n"
       "body\r\nTo: not a field\r\n"},
      {"names in any case, two Content-Type fields in their order",
       "Subject: s\r\nX-A: 1\r\nCONTENT-TYPE: text/html\r\ncontent-transfer-encoding: base64\r\n"
       "Content-Type: text/plain\r\n\r\nPGI+\r\n",
       "Subject: s\r\nCONTENT-TYPE: text/html\r\ncontent-transfer-encoding: base64\r\nContent-Type: text/plain\r\n"
       "\r\nPGI+\r\n"},
      {"a multipart", "Date: d\nX-B: 2\nContent-Type: multipart/mixed; boundary=q\n\n--q\nX-In: kept\n\nhi\n--q--\n",
       "Date: d\nContent-Type: multipart/mixed; boundary=q\n\n--q\nX-In: kept\n\nhi\n--q--\n"},
      {"bare LF, no blank line, no end of line", "Subject: s\nX-A: 1\nContent-Type: text/html", "Subject: s\nContent-Type: text/html"},
      {"a message of one part without Content fields", "Subject: s\r\nTo: t\r\n\r\nbody", "Subject: s\r\n\r\nbody"},
      {"nothing to leave out", "Subject: s\r\nContent-Type: text/plain\r\n\r\nbody", std::nullopt},
      {"an mbox From line first", "From someone\r\nSubject: y\r\n\r\nbody", std::nullopt},
      {"blank before the colon", "Subject: s\r\nTo : z\r\n\r\nbody", std::nullopt},
      {"a line without a colon", "Subject: s\r\nbad\r\nTo: z\r\n\r\nbody", std::nullopt},
      {"a fold first", " lead: x\r\nSubject: y\r\n\r\nbody", std::nullopt},
      {"8-bit bytes in a name", "Subject: s\r\nX-\xe4: q\r\n\r\nbody", std::nullopt},
      {"a NUL byte", std::string("Subject: s\r\nTo: a\0b\r\n\r\nbody", 27), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::string> lean = mb::mime::with_body_fields_only(c.text);
    EXPECT_EQ(lean, c.lean);
    if (!lean) continue;
    auto whole = mb::mime::parse_message(c.text);
    auto cut = mb::mime::parse_message(*lean);
    ASSERT_TRUE(whole && cut);
    auto written = [](GMimeMessage* message) {
      char* text = g_mime_object_to_string(g_mime_message_get_mime_part(message), nullptr);
      std::string out = text;
      g_free(text);
      return out;
    };
    EXPECT_EQ(written(cut.get()), written(whole.get()));
  }
}

}  // namespace
