// The fallback parser over small messages: strict charset labels with the
// gb2312 retry, file names as the parameters give them, inline files with
// their subtype as extension, and the rules it shares with the primary
// parser (joined texts, files kept, transfer decoding) where its old ways
// differed.
#include <gmime/gmime.h>

#include "parse_support.h"
#include "serivces/parse_email2.h"

namespace {
using namespace parse_test;

// Wraps a single part, given as its header lines, an empty string and its body lines, in a
// multipart/mixed message. The line end before "--b--" belongs to the boundary, so a body line
// "%PDF" is a payload of exactly those four characters. The part must not contain a line starting
// with "--b", which would end it early.
std::string mixed(std::initializer_list<std::string_view> inner) {
  std::string out = mail({"Content-Type: multipart/mixed; boundary=b", "", "--b"});
  out += mail(inner);
  out += mail({"--b--"});
  return out;
}

// Texts that stand alone keep their last line end, so "ok" comes back as "ok\r\n". Inside a
// multipart that line end belongs to the next boundary, which is why the joined texts are
// "A\r\n\r\nB" with nothing after the B. A missing body is "" here, where the primary parser would
// give null.
std::vector<BodyCase> fallback_cases() {
  // Several rows work as pairs that differ in one detail. A semicolon at the end of the charset
  // label is tolerated, but one followed by another parameter loses the text. The same payload is
  // read through the GB18030 retry under "gb2312" and gives nothing under "GB2312", while the
  // shorter payload decodes under the capital label because GB2312 itself covers its characters.
  // An encoded-word file name stays as written, whereas RFC 2231 names are decoded, also when
  // split into numbered pieces.
  return {
      {"TwoPlainPartsAreJoined",
       mail({"Content-Type: multipart/mixed; boundary=b", "", "--b",
             "Content-Type: text/plain; charset=us-ascii", "", "A", "--b",
             "Content-Type: text/plain; charset=us-ascii", "", "B", "--b--"}),
       "A\r\n\r\nB",
       "",
       {},
       {}},
      {"QuotedCharsetLabel",
       mail({"Content-Type: text/plain; charset=\"utf-8\"", "", "ok"}),
       "ok\r\n",
       "",
       {},
       {}},
      {"LabelRunningIntoAnotherParameterNamesNoCharset",
       mail({"Content-Type: text/plain; charset=utf-8; format=flowed", "", "lost"}),
       "",
       "",
       {},
       {}},
      {"LabelWithTrailingSemicolon",
       mail({"Content-Type: text/plain; charset=utf-8;", "", "kept"}),
       "kept\r\n",
       "",
       {},
       {}},
      {"TextWithoutCharsetGivesNothing",
       mail({"Content-Type: text/plain", "", "plain ascii"}),
       "",
       "",
       {},
       {}},
      {"Gb2312LabelRetriesAsGb18030",
       mail({"Content-Type: text/plain; charset=gb2312", "Content-Transfer-Encoding: base64", "",
             "xOO6w+lG"}),
       "\u4f60\u597d\u9555",
       "",
       {},
       {}},
      {"CapitalGb2312LabelDoesNotRetry",
       mail({"Content-Type: text/plain; charset=GB2312", "Content-Transfer-Encoding: base64", "",
             "xOO6w+lG"}),
       "",
       "",
       {},
       {}},
      {"Gb2312BytesWithinGb2312Decode",
       mail({"Content-Type: text/html; charset=GB2312", "Content-Transfer-Encoding: base64", "",
             "xOO6ww=="}),
       "",
       "\u4f60\u597d",
       {},
       {}},
      {"DispositionIsReadAsAValueNotSearched",
       mixed({"Content-Type: application/pdf",
              "Content-Disposition: attachment; filename=inline-notes.pdf", "", "%PDF"}),
       "",
       "",
       {"inline-notes.pdf"},
       {}},
      {"ImageAttachmentWithContentIdIsAnAttachment",
       mixed({
           "Content-Type: image/jpeg; name=p.jpg",
           "Content-Disposition: attachment",
           "Content-ID: <p1>",
           "Content-Transfer-Encoding: base64",
           "",
           "/9j/",
       }),
       "",
       "",
       {"p.jpg"},
       {}},
      {"EncodedWordNameIsKeptAsWritten",
       mixed({"Content-Type: application/pdf",
              "Content-Disposition: attachment; filename=\"=?gb2312?B?sai45i5wZGY=?=\"", "",
              "%PDF"}),
       "",
       "",
       {"=?gb2312?B?sai45i5wZGY=?="},
       {}},
      {"Rfc2231NameIsDecoded",
       mixed({"Content-Type: application/pdf",
              "Content-Disposition: attachment; filename*=utf-8''%E6%8A%A5%E5%91%8A.pdf", "",
              "%PDF"}),
       "",
       "",
       {"\u62a5\u544a.pdf"},
       {}},
      {"Rfc2231ContinuationsInGbk",
       mixed({"Content-Type: application/pdf; name*0*=gbk''%B1%A8; name*1*=%B8%E6; name*2=.pdf", "",
              "%PDF"}),
       "",
       "",
       {"\u62a5\u544a.pdf"},
       {}},
      {"HtmlWithAttachmentDispositionIsAnAttachment",
       mail({"Content-Type: text/html; charset=utf-8",
             "Content-Disposition: attachment; filename=page.html", "", "<p>x</p>"}),
       "",
       "",
       {"page.html"},
       {}},
      {"PartWithoutDispositionIsSavedWhenItNamesAFile",
       mail({"Content-Type: application/pdf; name=only.pdf", "", "%PDF-1.4"}),
       "",
       "",
       {"only.pdf"},
       {}},
      {"PartWithoutDispositionOrNameIsNamedByItsType",
       mixed({"Content-Type: application/pdf", "", "%PDF"}),
       "",
       "",
       {"part-1.pdf"},
       {}},
      {"DeliveryStatusGivesNothing",
       mail({"Content-Type: multipart/report; boundary=b", "", "--b",
             "Content-Type: text/plain; charset=us-ascii", "", "bounced", "--b",
             "Content-Type: message/delivery-status", "", "Action: failed", "--b--"}),
       "bounced",
       "",
       {},
       {}},
      {"EmbeddedMessageIsSavedWhole",
       mail({"Content-Type: multipart/mixed; boundary=o",
             "",
             "--o",
             "Content-Type: text/plain; charset=utf-8",
             "",
             "A",
             "--o",
             "Content-Type: message/rfc822",
             "",
             "Subject: fwd",
             "Content-Type: multipart/mixed; boundary=i",
             "",
             "--i",
             "Content-Type: text/plain; charset=utf-8",
             "",
             "B",
             "--i",
             "Content-Type: application/pdf; name=b.pdf",
             "",
             "%PDF-b",
             "--i--",
             "--o",
             "Content-Type: text/plain; charset=utf-8",
             "",
             "C",
             "--o",
             "Content-Type: application/pdf; name=c.pdf",
             "",
             "%PDF-c",
             "--o--"}),
       "A\r\n\r\nC",
       "",
       {"fwd.eml", "c.pdf"},
       {}},
      {"GlobalMessageIsSavedWhole",
       mail({"Content-Type: multipart/mixed; boundary=o", "", "--o",
             "Content-Type: text/plain; charset=utf-8", "", "A", "--o",
             "Content-Type: message/global", "", "Subject: g",
             "Content-Type: text/plain; charset=utf-8", "", "hidden", "--o--"}),
       "A",
       "",
       {"g.eml"},
       {}},
      {"TextWithoutHeadersGivesEmptyBody", "no header here\r\n", "", "", {}, {}},
      {"EmptyUnsplitAlternativeGivesEmptyBody",
       mail({"Content-Type: multipart/alternative", ""}),
       "",
       "",
       {},
       {}},
  };
}

class FallbackParser : public UserFolder, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(FallbackParser, GivesTheParsedBody) {
  const auto body = parse_fallback(GetParam().raw);
  expect_body(body, GetParam());
}

// The names go to GoogleTest unchanged, so a new row needs a unique name made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Messages, FallbackParser, ::testing::ValuesIn(fallback_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Payloads are transfer-decoded before saving, whatever the case of the
// encoding's name.
struct PayloadCase {
  const char* name;
  // A whole header line, not just the encoding's name, so that the "None" case can put an
  // unrelated header in its place.
  const char* encoding;
  const char* payload;
  // A std::string rather than a C string, because the expected bytes may include zeros.
  std::string saved;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PayloadCase. Without it, a case would be printed as raw bytes, pointers included.
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class FallbackPayload : public UserFolder, public ::testing::WithParamInterface<PayloadCase> {};

// The encoding line becomes the part's second header and the payload its only body line. The saved
// file is then compared byte for byte with the expected content.
TEST_P(FallbackPayload, FileHoldsTheDecodedPayload) {
  const PayloadCase& c = GetParam();
  const auto body = parse_fallback(
      mixed({"Content-Type: application/octet-stream; name=f.bin", c.encoding, "", c.payload}));
  const auto& list = body.at("attachments").as_array();
  // Stops the test here if no file or more than one was recorded, before the first record is read.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(read_file(std::string(list.at(0).as_object().at("path").as_string())), c.saved);
}

// The base64 payload stands for the four bytes 00 01 02 ff. The explicit length 4 is needed
// because the first byte is zero, and a string built without it would be empty. In the
// quoted-printable case "=3D" is the escaped equals sign, so "a=3Db" is saved as "a=b".
INSTANTIATE_TEST_SUITE_P(
    Encodings, FallbackPayload,
    ::testing::Values(PayloadCase{"Base64", "Content-Transfer-Encoding: base64",
                                  "AAEC/w==", std::string("\x00\x01\x02\xff", 4)},
                      PayloadCase{"CapitalBase64", "Content-Transfer-Encoding: Base64",
                                  "AAEC/w==", std::string("\x00\x01\x02\xff", 4)},
                      PayloadCase{"QuotedPrintable", "Content-Transfer-Encoding: quoted-printable",
                                  "a=3Db", "a=b"},
                      PayloadCase{"None", "X-Note: none", "raw bytes", "raw bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

using FallbackFiles = UserFolder;

// The first four characters, "QUJD", decode to "ABC". The fifth carries only six bits, too few for
// another byte, so it is dropped and the three complete bytes are kept.
TEST_F(FallbackFiles, Base64WithWrongPaddingIsDecodedAsFarAsItGoes) {
  const auto body = parse_fallback(mixed({"Content-Type: application/octet-stream; name=f.bin",
                                          "Content-Transfer-Encoding: base64", "", "QUJDR"}));
  const auto& list = body.at("attachments").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(read_file(std::string(list.at(0).as_object().at("path").as_string())), "ABC");
}

// The file name is the content id without its angle brackets plus the subtype in lower case:
// "<pic.01>" and image/PNG give "pic.01.png". The dot already in the id does not count as an
// extension. The "cid:pic.01" link in the HTML must be replaced by the path of that same file.
TEST_F(FallbackFiles, InlineFileGetsSubtypeExtensionAndCidLink) {
  const auto body =
      parse_fallback(mail({"Content-Type: multipart/related; boundary=b", "", "--b",
                           "Content-Type: text/html; charset=utf-8", "", "<img src=\"cid:pic.01\">",
                           "--b", "Content-Type: image/PNG", "Content-ID: <pic.01>",
                           "Content-Transfer-Encoding: base64", "", "iVBORw0KGgo=", "--b--"}));
  const std::string file = in_folder("pic.01.png");
  EXPECT_EQ(text_of(body, "html"), "<img src=\"" + file + "\">");
  // The payload is the eight-byte PNG signature. It contains no zero byte, so comparing with a
  // plain literal covers all of it.
  EXPECT_EQ(read_file(file), "\x89PNG\r\n\x1a\n");
}

// Passing false as the second argument switches attachment handling off, which parse_fallback does
// not expose, so the message is built and parsed in two steps here.
TEST_F(FallbackFiles, AttachmentDispositionIsIgnoredWithoutAttachmentHandling) {
  auto message = parse_email2::getMessage(
      mixed({"Content-Type: application/pdf", "Content-Disposition: attachment; filename=a.pdf", "",
             "%PDF"}));
  // The parser gets a plain pointer, so message has to stay in scope for the whole call.
  const auto body = parse_email2::parse_msg_body(message.get(), false);
  EXPECT_TRUE(body.at("attachments").as_array().empty());
  // Checked besides the list, since a file could be written to the folder without being recorded.
  EXPECT_TRUE(saved_files().empty());
}

// With no boundary parameter the multipart cannot be split into parts, so its content is taken as
// plain text. The result ends in LF although the message has CRLF line ends, as with the text
// outside the parts in the shared fixtures. The table's EmptyUnsplitAlternativeGivesEmptyBody row
// covers the same header with no content.
TEST_F(FallbackFiles, UnsplitAlternativeGivesItsText) {
  auto message =
      parse_email2::getMessage(mail({"Content-Type: multipart/alternative", "", "some text"}));
  EXPECT_EQ(text_of(parse_email2::parse_msg_body(message.get(), true), "plain"), "some text\n");
}

}  // namespace
