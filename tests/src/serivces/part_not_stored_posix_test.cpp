// A part whose file cannot be written (here: the file system lets no file
// grow past 16 KiB) costs only that part: both parsers keep the texts and
// the other files, and the failure is logged with the message's title id.
#include <gmime/gmime.h>

#include <functional>

#include "harness/file_size_limit.h"
#include "parse_support.h"
#include "serivces/mail_sync.h"
#include "serivces/parse_email.h"
#include "serivces/parse_email2.h"
#include "serivces/part_failure_log.h"

namespace {
using namespace parse_test;

// The oversized file sits between the text and small.txt, so the parser has to get past the
// failure to reach the last part.
std::string message_with_a_file_too_large() {
  const std::string line(76, 'x');
  std::string big;
  // Each line is 76 + 2 bytes, so 400 of them make 31200, well over the 16384 allowed by the tests
  // below, while the five bytes of small.txt fit easily.
  for (int i = 0; i < 400; ++i) big += line + "\r\n";  // about 31 KiB
  // big already ends in CRLF, so the "--b" appended to it starts a line of its own and is read as
  // a boundary.
  return mail({"From: a@example.test", "Subject: scans", "MIME-Version: 1.0",
               "Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: text/plain; charset=utf-8", "",
               "Two scans are attached.", "--b", "Content-Type: application/octet-stream; name=large.bin", "",
               big + "--b", "Content-Type: text/plain; charset=utf-8; name=small.txt",
               "Content-Disposition: attachment; filename=small.txt", "", "small", "--b--"});
}

using PartNotStored = UserFolder;

TEST_F(PartNotStored, TextsAndOtherFilesStayInBothParsers) {
  const std::string raw = message_with_a_file_too_large();
  struct Parse {
    const char* parser;
    std::function<boost::json::object()> run;
  };
  // The lambdas hold raw by reference and build a fresh message per run, so neither parser sees a
  // message the other has walked.
  const Parse parses[] = {
      {"primary",
       [&] {
         auto message = parse_email::build_message(raw);
         return parse_email::parse_msg_body(message.get(), true);
       }},
      {"fallback", [&] {
         auto message = parse_email2::getMessage(raw);
         return parse_email2::parse_msg_body(message.get(), true);
       }},
  };
  for (const Parse& parse : parses) {
    SCOPED_TRACE(parse.parser);
    boost::json::object body;
    std::string log;
    {
      // The limit and the title scope last only for this block; the checks run after both are
      // gone.
      const mb_test::FileSizeLimit limit(16 * 1024);
      const part_failure_scope scope("title 9");
      ::testing::internal::CaptureStderr();
      body = parse.run();
      log = ::testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(text_of(body, "plain"), "Two scans are attached.");
    EXPECT_EQ(field_of_each(body, "attachments", "name"), std::vector<std::string>{"small.txt"});
    // The match stops after "not saved: " because the reason that follows comes from the system.
    EXPECT_NE(log.find("title 9: attachment \"large.bin\" not saved: "), std::string::npos) << log;
  }
}

// No part_failure_scope is opened here, so the "title 4242" in the log has to come from
// content_record_of() and the id passed to it.
TEST_F(PartNotStored, TheSyncsRecordNamesTheTitleInTheLog) {
  boost::json::object record;
  std::string log;
  {
    const mb_test::FileSizeLimit limit(16 * 1024);
    ::testing::internal::CaptureStderr();
    record = mail_sync::content_record_of(message_with_a_file_too_large(), 4242);
    log = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(text_of(record, "plain"), "Two scans are attached.");
  // In this record the attachments are one string, not an array as in the parsed body, so the name
  // is searched for in the text.
  EXPECT_NE(std::string(record.at("attachments").as_string()).find("small.txt"), std::string::npos);
  EXPECT_NE(log.find("title 4242: attachment \"large.bin\" not saved: "), std::string::npos) << log;
}

}  // namespace
