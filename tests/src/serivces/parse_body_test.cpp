// The shared entry: the primary parser's body when it succeeds, the fallback
// parser's body when it does not.
#include "serivces/parse_body.h"

#include "parse_support.h"

namespace {
using namespace parse_test;

using ParseMessageText = UserFolder;

TEST_F(ParseMessageText, UsesThePrimaryParserWhenItSucceeds) {
  // Only the primary parser decodes a text part without charset, and only it
  // leaves a missing HTML null.
  const auto body = parse_message_text(mail({"Subject: s", "", "hello"}));
  EXPECT_EQ(text_of(body, "plain"), "hello\r\n");
  EXPECT_EQ(text_of(body, "html"), "<null>");
}

TEST_F(ParseMessageText, FallsBackWhenThePrimaryParserFails) {
  const auto body = parse_message_text("no header line\r\nmore\r\n");
  EXPECT_EQ(text_of(body, "plain"), "");
  EXPECT_EQ(text_of(body, "html"), "");
  EXPECT_TRUE(body.at("attachments").as_array().empty());
}

TEST_F(ParseMessageText, RecordsAreAttachmentAndInlineFiles) {
  const auto body = parse_message_text(mail(
      {"Content-Type: multipart/mixed; boundary=b", "", "--b",
       "Content-Type: text/plain; charset=utf-8", "", "x", "--b", "Content-Type: application/pdf",
       "Content-Disposition: attachment; filename=r.pdf", "", "%PDF", "--b--"}));
  const auto& record = body.at("attachments").as_array().at(0).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : record) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "size"}));
  std::vector<std::string> body_keys;
  for (const auto& kv : body) body_keys.emplace_back(kv.key());
  EXPECT_EQ(body_keys, (std::vector<std::string>{"plain", "html", "attachments", "inlinefiles"}));
}

TEST_F(ParseMessageText, CharsetNamesAsLongAsAHeaderDoNotOverflowTheStack) {
  // Larger than any thread's stack: GMime copies such names onto it.
  const std::string name(16u << 20, 'a');
  const auto body = parse_message_text(
      mail({"Subject: =?" + name + "?B?YWJj?=", "Content-Type: multipart/mixed; boundary=b", "", "--b",
            "Content-Type: text/plain; charset=" + name, "", "hello", "--b",
            "Content-Type: application/octet-stream; name*=" + name + "''x.bin", "", "data", "--b--"}));
  EXPECT_EQ(text_of(body, "plain"), "hello");
}

}  // namespace
