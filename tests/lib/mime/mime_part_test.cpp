// The GMime-backed reads over real parsed messages.
#include "mime/mime_part.h"

#include <gtest/gtest.h>

#include <string>

namespace {

GMimeObject* first_child(GMimeMessage* message) {
  return g_mime_multipart_get_part(GMIME_MULTIPART(g_mime_message_get_mime_part(message)), 0);
}

struct TypeCase {
  const char* header;  // "" for no Content-Type at all
  const char* expected;
};

class MediaType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(MediaType, IsLowerCaseWithTextPlainForUnusableTypes) {
  std::string raw = "Subject: t\r\n";
  if (*GetParam().header) raw += std::string("Content-Type: ") + GetParam().header + "\r\n";
  raw += "\r\nbody\r\n";
  auto message = mb::mime::parse_message(raw);
  ASSERT_TRUE(message);
  EXPECT_EQ(mb::mime::media_type(g_mime_message_get_mime_part(message.get())), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, MediaType,
    ::testing::Values(TypeCase{"", "text/plain"}, TypeCase{"Text/HTML; charset=utf-8", "text/html"},
                      TypeCase{"nonsense", "text/plain"},
                      TypeCase{"application/octet-stream", "application/octet-stream"},
                      TypeCase{"Image/PNG", "image/png"}));

TEST(MediaTypeDigest, PartWithoutTypeInDigestIsAMessage) {
  auto message = mb::mime::parse_message(
      "Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\nSubject: "
      "in\r\n\r\nx\r\n--d--\r\n");
  ASSERT_TRUE(message);
  EXPECT_EQ(mb::mime::media_type(first_child(message.get())), "message/rfc822");
}

TEST(PartContent, RawKeepsTheEncodingAndDecodedRemovesIt) {
  auto message = mb::mime::parse_message(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding:  base64 \r\n\r\n"
      "QUJD\r\nREVG\r\n--b--\r\n");
  ASSERT_TRUE(message);
  GMimeObject* part = first_child(message.get());
  EXPECT_EQ(mb::mime::raw_content(part), "QUJD\r\nREVG");
  EXPECT_EQ(mb::mime::decoded_content(part), "ABCDEF");
  EXPECT_EQ(mb::mime::raw_header(part, "content-transfer-encoding"), "base64 ");
  EXPECT_EQ(mb::mime::raw_header(part, "Content-Disposition"), std::nullopt);
}

TEST(PartContent, UnsplitMultipartKeepsItsText) {
  auto message = mb::mime::parse_message("Content-Type: multipart/alternative\r\n\r\nline\r\n");
  ASSERT_TRUE(message);
  // GMime keeps that text as its prologue, with LF line ends.
  EXPECT_EQ(mb::mime::raw_content(g_mime_message_get_mime_part(message.get())), "line\n");
}

TEST(ParseMessage, TextWithoutHeaderIsNoMessage) {
  EXPECT_FALSE(mb::mime::parse_message("just words\r\n"));
  EXPECT_FALSE(mb::mime::parse_message(""));
  EXPECT_FALSE(mb::mime::parse_message(" \r\njust words\r\n"));
}

TEST(ParseMessage, BlankLinesBeforeTheHeaderDoNotEndIt) {
  for (const char* raw : {"\r\nSubject: kept\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n",
                          " \r\n\t\r\nSubject: kept\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n"}) {
    auto message = mb::mime::parse_message(raw);
    ASSERT_TRUE(message) << raw;
    EXPECT_EQ(mb::mime::raw_header(GMIME_OBJECT(message.get()), "Subject"), "kept");
    EXPECT_EQ(mb::mime::media_type(g_mime_message_get_mime_part(message.get())), "text/html");
  }
}

TEST(LastRawHeader, TheLastOfRepeatedFields) {
  auto message = mb::mime::parse_message("Subject: first\r\nsubject: last\r\nFrom: a\r\n\r\nbody\r\n");
  ASSERT_TRUE(message);
  GMimeObject* object = GMIME_OBJECT(message.get());
  EXPECT_EQ(mb::mime::last_raw_header(object, "Subject"), "last");
  EXPECT_EQ(mb::mime::raw_header(object, "Subject"), "first");
  EXPECT_EQ(mb::mime::last_raw_header(object, "From"), "a");
  EXPECT_EQ(mb::mime::last_raw_header(object, "To"), std::nullopt);
}

}  // namespace
