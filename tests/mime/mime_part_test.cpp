// The GMime-backed reads over real parsed messages.
#include "mime/mime_part.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The message's body must be a multipart, since the cast converts nothing. The returned part is
// borrowed, as GMime adds no reference, so it is valid only while the message lives.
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

// A value without a slash names no type and falls back to text/plain, while parameters such as
// charset are left out of the result.
INSTANTIATE_TEST_SUITE_P(
    Headers, MediaType,
    ::testing::Values(TypeCase{"", "text/plain"}, TypeCase{"Text/HTML; charset=utf-8", "text/html"},
                      TypeCase{"nonsense", "text/plain"},
                      TypeCase{"application/octet-stream", "application/octet-stream"},
                      TypeCase{"Image/PNG", "image/png"}));

TEST(MediaTypeDigest, PartWithoutTypeInDigestIsAMessage) {
  // The blank line right after --d ends the part's own empty header, so the Subject line belongs
  // to the embedded message. Without a declared type, a digest part defaults to message/rfc822 and
  // not to text/plain.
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
  // The line break before --b-- belongs to the boundary, so the content ends at REVG, while the
  // break between the two lines stays.
  EXPECT_EQ(mb::mime::raw_content(part), "QUJD\r\nREVG");
  EXPECT_EQ(mb::mime::decoded_content(part), "ABCDEF");
  // The name is matched without regard to case. The value loses the blanks in front but keeps the
  // one behind, which did not stop the decoding above from recognising base64.
  EXPECT_EQ(mb::mime::raw_header(part, "content-transfer-encoding"), "base64 ");
  EXPECT_EQ(mb::mime::raw_header(part, "Content-Disposition"), std::nullopt);
}

TEST(PartContent, UnsplitMultipartKeepsItsText) {
  // The type has no boundary parameter, so there is nothing to split the body at and the multipart
  // has no children.
  auto message = mb::mime::parse_message("Content-Type: multipart/alternative\r\n\r\nline\r\n");
  ASSERT_TRUE(message);
  // GMime keeps that text as its prologue, with LF line ends.
  EXPECT_EQ(mb::mime::raw_content(g_mime_message_get_mime_part(message.get())), "line\n");
}

TEST(ParseMessage, TextWithoutHeaderIsNoMessage) {
  EXPECT_FALSE(mb::mime::parse_message("just words\r\n"));
  EXPECT_FALSE(mb::mime::parse_message(""));
}

}  // namespace
