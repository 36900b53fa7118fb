// The primary parser over small messages, each showing one rule of the walk,
// the branch order, the merge, decoding and the "cid:" replacement.
#include <gmime/gmime.h>

#include "parse_support.h"
#include "serivces/parse_email.h"

namespace {
using namespace parse_test;

// The twelve characters decode to the eight bytes that
// CidReferencesBecomeFilePathsButCapitalCidStays reads back from disk, so a saved image is known
// to be decoded and not copied as base64.
const std::string kPng = "iVBORw0KGgo=";  // base64 of the PNG signature

// Each row follows the field order of BodyCase: test name, raw message, expected plain text,
// expected HTML, attachment names, inline content ids. The two lists are compared in order and in
// full, so an empty {} states that nothing was saved on that side, and "<null>" states that the
// body key is null, not an empty string.
std::vector<BodyCase> primary_cases() {
  // mail() ends each line with CRLF, and that explains the line ends expected here. Inside a
  // multipart the CRLF before "--b" belongs to the boundary, so "hello" comes out bare, while a
  // single-part message keeps it, as in "inline text\r\n". A base64 body has no such tail, because
  // the line break is not part of the encoded data. The number in a made-up name counts parts
  // without their multipart container: an image after one text is "part-2.png", an image alone in
  // a multipart is "part-1.png".
  return {
      {"AlternativeGivesBothTexts",
       mail({"Content-Type: multipart/alternative; boundary=b", "", "--b",
             "Content-Type: text/plain; charset=utf-8", "", "hello", "--b",
             "Content-Type: text/html; charset=utf-8", "", "<p>hello</p>", "--b--"}),
       "hello",
       "<p>hello</p>",
       {},
       {}},
      // The later plain text joins the earlier one, and the HTML view gets
      // it as preformatted text.
      {"LaterPlainJoinsEarlierPlain",
       mail({"Content-Type: multipart/mixed; boundary=o", "", "--o",
             "Content-Type: multipart/alternative; boundary=i", "", "--i",
             "Content-Type: text/plain", "", "A", "--i", "Content-Type: text/html", "", "<b>A</b>",
             "--i--", "--o", "Content-Type: text/plain", "", "B", "--o--"}),
       "A\r\n\r\nB",
       "<b>A</b><pre>B</pre>",
       {},
       {}},
      {"PlainWithAttachmentDispositionIsAnAttachment",
       mail({"Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: text/plain", "",
             "body", "--b", "Content-Type: text/plain; name=notes.txt",
             "Content-Disposition: attachment; filename=notes.txt", "", "not body text", "--b--"}),
       "body",
       "<null>",
       {"notes.txt"},
       {}},
      {"PlainWithInlineDispositionIsText",
       mail({"Content-Type: text/plain", "Content-Disposition: inline", "", "inline text"}),
       "inline text\r\n",
       "<null>",
       {},
       {}},
      {"ImageWithAttachmentDispositionIsAnAttachment",
       mail({"Content-Type: multipart/mixed; boundary=b", "", "--b",
             "Content-Type: image/png; name=a.png", "Content-Disposition: attachment",
             "Content-Id: <img1>", "Content-Transfer-Encoding: base64", "", kPng, "--b--"}),
       "<null>",
       "<null>",
       {"a.png"},
       {}},
      {"ImageReferencedFromHtmlIsInline",
       mail({"Content-Type: multipart/related; boundary=b", "", "--b", "Content-Type: text/html",
             "", "<img src=\"cid:img1@x\">", "--b", "Content-Type: image/png", "Content-Id: <img1@x>",
             "Content-Transfer-Encoding: base64", "", kPng, "--b--"}),
       "<null>",
       "<img src=\"@dir@/img1@x\">",
       {},
       {"img1@x"}},
      // Without an HTML that shows it, the image would be lost as an inline file.
      {"ImageWithContentIdButNoHtmlIsAnAttachment",
       mail({"Content-Type: multipart/related; boundary=b", "", "--b", "Content-Type: text/plain",
             "", "see picture", "--b", "Content-Type: image/png", "Content-Id: <img1@x>",
             "Content-Transfer-Encoding: base64", "", kPng, "--b--"}),
       "see picture",
       "<null>",
       {"part-2.png"},
       {}},
      {"ImageWithoutDispositionOrContentIdIsNamedByItsType",
       mail({"Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: image/png",
             "Content-Transfer-Encoding: base64", "", kPng, "--b--"}),
       "<null>",
       "<null>",
       {"part-1.png"},
       {}},
      {"PdfWithoutDispositionIsAnAttachment",
       mail({"Content-Type: multipart/mixed; boundary=b", "", "--b",
             "Content-Type: application/pdf; name=a.pdf", "", "%PDF", "--b--"}),
       "<null>",
       "<null>",
       {"a.pdf"},
       {}},
      {"EmbeddedMessageIsSavedUnderItsSubject",
       mail({"Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: text/plain", "",
             "outer", "--b", "Content-Type: message/rfc822", "", "Subject: =?utf-8?q?inner_?=",
             " =?utf-8?q?=E6=8A=A5?=", "Content-Type: text/plain", "", "inner text", "--b--"}),
       "outer",
       "<null>",
       {"inner \u62a5.eml"},
       {}},
      {"EmbeddedMessageWithAttachmentDispositionIsSaved",
       mail({"Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: message/rfc822",
             "Content-Disposition: attachment; filename=fwd.eml", "", "Subject: inner", "",
             "inner text", "--b--"}),
       "<null>",
       "<null>",
       {"fwd.eml"},
       {}},
      // The views of the body are text whatever their names; only a
      // disposition of attachment makes one a file.
      {"NamedHtmlRootOfRelatedIsBodyText",
       mail({"Content-Type: multipart/related; boundary=r", "", "--r",
             "Content-Type: text/html; name=page.html", "", "<img src=\"cid:i1\">", "--r",
             "Content-Type: image/png", "Content-Id: <i1>", "Content-Transfer-Encoding: base64", "", kPng,
             "--r--"}),
       "<null>",
       "<img src=\"@dir@/i1\">",
       {},
       {"i1"}},
      {"AlternativeWithAttachmentDispositionIsAFile",
       mail({"Content-Type: multipart/alternative; boundary=a", "", "--a", "Content-Type: text/plain", "",
             "shown", "--a", "Content-Type: text/enriched; name=notes.rtx", "Content-Disposition: attachment",
             "", "<bold>kept</bold>", "--a--"}),
       "shown",
       "<null>",
       {"notes.rtx"},
       {}},
      {"NamedCalendarAlternativeIsAFile",
       mail({"Content-Type: multipart/alternative; boundary=a", "", "--a", "Content-Type: text/plain", "",
             "Meeting on Monday", "--a", "Content-Type: text/calendar; method=REQUEST; name=invite.ics", "",
             "BEGIN:VCALENDAR", "END:VCALENDAR", "--a--"}),
       "Meeting on Monday",
       "<null>",
       {"invite.ics"},
       {}},
      {"InlineImageWhoseIdGivesNoFileNameIsAnAttachment",
       mail({"Content-Type: multipart/related; boundary=r", "", "--r", "Content-Type: text/html", "",
             "<img src=\"cid:..\">", "--r", "Content-Type: image/png", "Content-Id: <..>",
             "Content-Transfer-Encoding: base64", "", kPng, "--r--"}),
       "<null>",
       "<img src=\"cid:..\">",
       {"part-2.png"},
       {}},
      {"PlainAndImageWithContentIdWithoutHtml",
       mail({"Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: text/plain", "",
             "text", "--b", "Content-Type: image/gif", "Content-ID: <g1>", "", "GIF89a", "--b--"}),
       "text",
       "<null>",
       {"part-2.gif"},
       {}},
      {"SinglePlainPart", mail({"Subject: s", "", "just text"}), "just text\r\n", "<null>", {}, {}},
      {"EmptyHtmlLeavesHtmlNull",
       mail({"Content-Type: multipart/alternative; boundary=b", "", "--b",
             "Content-Type: text/plain", "", "p", "--b", "Content-Type: text/html", "", "--b--"}),
       "p",
       "<null>",
       {},
       {}},
      {"DeliveryReportTakesPlainNotStatus",
       mail({"Content-Type: multipart/report; report-type=delivery-status; boundary=b", "", "--b",
             "Content-Type: text/plain", "", "could not deliver", "--b",
             "Content-Type: message/delivery-status", "", "Reporting-MTA: dns; mx", "",
             "Action: failed", "--b--"}),
       "could not deliver",
       "<null>",
       {},
       {}},
      {"UnnamedSignatureAndEnrichedAlternativeAreNoFiles",
       mail({"Content-Type: multipart/signed; boundary=s", "", "--s",
             "Content-Type: multipart/alternative; boundary=a", "", "--a", "Content-Type: text/plain", "",
             "signed text", "--a", "Content-Type: text/enriched", "", "<bold>signed</bold> text", "--a--",
             "--s", "Content-Type: application/pgp-signature", "", "-----BEGIN PGP SIGNATURE-----",
             "--s--"}),
       "signed text",
       "<null>",
       {},
       {}},
      {"NamedSignatureIsKept",
       mail({"Content-Type: multipart/signed; boundary=s", "", "--s", "Content-Type: text/plain", "",
             "signed text", "--s", "Content-Type: application/pgp-signature; name=signature.asc", "",
             "-----BEGIN PGP SIGNATURE-----", "--s--"}),
       "signed text",
       "<null>",
       {"signature.asc"},
       {}},
      {"AttachmentHandlingBeatsTextType",
       mail({"Content-Type: text/html", "Content-Disposition: attachment; filename=page.html", "",
             "<p>x</p>"}),
       "<null>",
       "<null>",
       {"page.html"},
       {}},
      {"Rfc2047ChineseAttachmentName",
       mail({"Content-Type: multipart/mixed; boundary=b", "", "--b",
             "Content-Type: application/pdf; name=\"=?gb2312?B?sai45i5wZGY=?=\"",
             "Content-Disposition: attachment; filename=\"=?gb2312?B?sai45i5wZGY=?=\"", "", "%PDF",
             "--b--"}),
       "<null>",
       "<null>",
       {"\u62a5\u544a.pdf"},
       {}},
      {"Rfc2231ChineseAttachmentName",
       mail({"Content-Type: multipart/mixed; boundary=b", "", "--b",
             "Content-Type: application/pdf", "Content-Disposition: attachment;",
             " filename*=utf-8''%E6%8A%A5%E5%91%8A.pdf", "", "%PDF", "--b--"}),
       "<null>",
       "<null>",
       {"\u62a5\u544a.pdf"},
       {}},
      {"Gb2312LabelReadsGbkOnlyCharacters",
       mail({"Content-Type: text/plain; charset=gb2312", "Content-Transfer-Encoding: base64", "",
             "xOO6w+lG"}),  // 你好 and 镕, which GB2312 lacks
       "\u4f60\u597d\u9555",
       "<null>",
       {},
       {}},
      {"UnknownCharsetGbkBytesAreRepaired",
       mail({"Content-Type: text/plain; charset=x-unknown-set", "Content-Transfer-Encoding: base64",
             "",
             "1tDOxNPKvP7V/c7Eo6zV4srH0ru34rLiytTTyrz+o6zTw8C0vOyy6dfWt/u8r9DeuLTKx7fx1f2zo7mk1/eh"
             "o87Sw8e1xLL6xre96cncus2827jxse3H67z7uL28/qGj"}),
       "\u4e2d\u6587\u90ae\u4ef6\u6b63\u6587\uff0c\u8fd9\u662f\u4e00\u5c01\u6d4b\u8bd5\u90ae"
       "\u4ef6\uff0c\u7528\u6765\u68c0\u67e5\u5b57\u7b26\u96c6\u4fee\u590d\u662f\u5426\u6b63"
       "\u5e38\u5de5\u4f5c\u3002\u6211\u4eec\u7684\u4ea7\u54c1\u4ecb\u7ecd\u548c\u4ef7\u683c"
       "\u8868\u8bf7\u89c1\u9644\u4ef6\u3002",
       "<null>",
       {},
       {}},
      {"XGbkLabelReadsAsGb18030",
       mail({"Content-Type: text/plain; charset=x-gbk", "Content-Transfer-Encoding: base64", "",
             "xOO6w+lG"}),
       "\u4f60\u597d\u9555",
       "<null>",
       {},
       {}},
      // GMime's own conversion would drop the bytes an ASCII label cannot hold.
      {"AsciiLabelOnUtf8BytesKeepsThem",
       mail({"Content-Type: text/plain; charset=us-ascii", "Content-Transfer-Encoding: 8bit", "",
             "caf\xc3\xa9"}),
       "caf\u00e9\r\n",
       "<null>",
       {},
       {}},
      {"Utf8WithoutCharsetStaysUtf8",
       mail({"Content-Type: text/plain", "Content-Transfer-Encoding: 8bit", "",
             "\xe4\xbd\xa0\xe5\xa5\xbd"}),
       "\u4f60\u597d\r\n",
       "<null>",
       {},
       {}},
      {"NulDoesNotCutText",
       mail({"Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: base64", "",
             "YQBi"}),
       std::string("a\0b", 3),
       "<null>",
       {},
       {}},
  };
}

// UserFolder already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base. SetUp runs for each row, so
// the files of one message are not there when the next is parsed.
class PrimaryParser : public UserFolder, public ::testing::WithParamInterface<BodyCase> {};

// Runs one row through the primary parser, fills the real folder into the expected HTML, compares
// the four body fields, and then looks at the files that the records name.
TEST_P(PrimaryParser, GivesTheParsedBody) {
  // The parse writes files as well as returning the body, so it has to come after SetUp has
  // pointed the configuration at this test's folder.
  const auto body = parse_primary(GetParam().raw);
  // GetParam() gives a const reference to the shared row, so the expectation is copied before its
  // HTML is edited.
  BodyCase expected = GetParam();
  // "@dir@/" in an expected HTML stands for the attachment folder and the
  // platform's separator.
  for (size_t at; (at = expected.html.find("@dir@/")) != std::string::npos;) {
    // The 6 is the length of "@dir@/", and in_folder("") is the folder plus its separator with no
    // file name after it. So "@dir@/i1" turns into the folder, the separator and "i1". The search
    // starts from the beginning each time and ends once no marker is left, which needs a folder
    // path that does not contain the marker itself.
    expected.html.replace(at, 6, in_folder(""));
  }
  // These are EXPECT checks, so a wrong text does not stop the file checks below from running. A
  // body without one of the four keys fails too, since at() throws for a missing key.
  expect_body(body, expected);
  // Every record points at a file inside the attachment folder.
  for (const char* list : {"attachments", "inlinefiles"}) {
    // The two lists name their path field differently: "attachments" starts with 'a' and is read
    // through "path", "inlinefiles" through "file_path". An empty list makes no checks here, as
    // its emptiness was already compared above.
    for (const auto& path : field_of_each(body, list, list[0] == 'a' ? "path" : "file_path")) {
      // The direct parent has to match, so a file in a subfolder fails as well as one outside.
      // Paths are compared rather than strings, which lets the two sides differ in how separators
      // are written. The strings go through utf8_path because a std::filesystem::path built
      // straight from a narrow string would use the native code page on Windows and garble names
      // such as the Chinese ones above.
      EXPECT_EQ(mb::platform::utf8_path(path).parent_path(), mb::platform::utf8_path(attachment_folder()));
      EXPECT_TRUE(std::filesystem::exists(mb::platform::utf8_path(path))) << path;
    }
  }
}

// The lambda replaces the default numeric suffix with the row's name, giving for instance
// Messages/PrimaryParser.GivesTheParsedBody/SinglePlainPart. GoogleTest accepts only letters,
// digits and underscores there and refuses duplicates, so a new row needs a unique name of that
// form.
INSTANTIATE_TEST_SUITE_P(Messages, PrimaryParser, ::testing::ValuesIn(primary_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

using PrimaryFiles = UserFolder;

// The attachment has a NUL as its first byte and a byte above 127 as its last, so a write that
// went through C strings or text conversion would show.
TEST_F(PrimaryFiles, AttachmentHoldsDecodedBytesAndItsSize) {
  const auto body = parse_primary(mail(
      {"Content-Type: multipart/mixed; boundary=b", "", "--b",
       "Content-Type: application/octet-stream", "Content-Disposition: attachment; filename=x.bin",
       "Content-Transfer-Encoding: base64", "", "AAEC/w==", "--b--"}));
  // at(0) throws when the list is empty, so a lost attachment ends the test here instead of
  // reading past the end.
  const auto& record = body.at("attachments").as_array().at(0).as_object();
  const std::string path(record.at("path").as_string());
  // The explicit length 4 is needed: without it the literal would stop at its leading NUL and the
  // expected string would be empty.
  EXPECT_EQ(read_file(path), std::string("\x00\x01\x02\xff", 4));
  // The size counts decoded bytes: "AAEC/w==" is eight characters in the mail but four bytes on
  // disk. as_int64() also throws if the parser stores the number as an unsigned or floating value.
  EXPECT_EQ(record.at("size").as_int64(), 4);
  // Only the end of the saved name is fixed; what the parser puts before "_x.bin" is left open.
  EXPECT_TRUE(path.ends_with("_x.bin")) << path;
}

// The same reference appears twice in lower case and once as "CID:". Both lower-case ones have to
// change, which a single replacement would miss, and the upper-case one has to come through as
// written, since the match is case-sensitive.
TEST_F(PrimaryFiles, CidReferencesBecomeFilePathsButCapitalCidStays) {
  const auto body = parse_primary(
      mail({"Content-Type: multipart/related; boundary=b", "", "--b",
            "Content-Type: text/html; charset=utf-8", "",
            "<img src=\"cid:logo@x\"><img src=\"cid:logo@x\"><img src=\"CID:logo@x\">", "--b",
            "Content-Type: image/png", "Content-Id: <logo@x>", "Content-Transfer-Encoding: base64",
            "", kPng, "--b--"}));
  // An inline file is saved under its content id without the angle brackets and with nothing put
  // before it, so its full path can be predicted here, unlike that of an attachment.
  const std::string file = in_folder("logo@x");
  EXPECT_EQ(text_of(body, "html"),
            "<img src=\"" + file + "\"><img src=\"" + file + "\"><img src=\"CID:logo@x\">");
  // The signature holds no NUL, so the plain literal carries all eight bytes without an explicit
  // length.
  EXPECT_EQ(read_file(file), "\x89PNG\r\n\x1a\n");
}

// With neither a name nor a filename parameter, the name is built from the part's position and its
// subtype: the first part of type application/zip becomes "part-1.zip".
TEST_F(PrimaryFiles, NamelessAttachmentIsNamedByItsPlaceAndType) {
  const auto body = parse_primary(
      mail({"Content-Type: application/zip", "Content-Disposition: attachment", "", "PK"}));
  const auto& record = body.at("attachments").as_array().at(0).as_object();
  EXPECT_EQ(record.at("name").as_string(), "part-1.zip");
  // The made-up name is used on disk in the same way as a given one, after an underscore.
  EXPECT_TRUE(std::string(record.at("path").as_string()).ends_with("_part-1.zip"));
}

// Both sources of file names are tried with "../" in them: the filename of an attachment and the
// content id of an image that the HTML shows. Only the last component of each may reach the disk.
TEST_F(PrimaryFiles, NamesFromMailNeverLeaveTheFolder) {
  const auto body = parse_primary(
      mail({"Content-Type: multipart/mixed; boundary=b", "", "--b",
            "Content-Type: application/octet-stream",
            "Content-Disposition: attachment; filename=\"../../evil.sh\"", "", "x", "--b",
            "Content-Type: text/html", "", "<img src=\"cid:../../../tmp/pic\">", "--b",
            "Content-Type: image/png", "Content-Id: <../../../tmp/pic>", "", "y", "--b--"}));
  // The record keeps the name just as the mail gave it; only the name on disk is cut down, so code
  // that uses "name" must not treat it as a path.
  EXPECT_EQ(field_of_each(body, "attachments", "name"), std::vector<std::string>{"../../evil.sh"});
  for (const auto& file : saved_files()) {
    // The attachment ends in "_evil.sh" after the parser's own prefix, while the inline image is
    // exactly "pic", the last component of its content id.
    EXPECT_TRUE(file.ends_with("_evil.sh") || file == "pic") << file;
  }
  // The loop above passes on an empty folder, and saved_files() returns an empty list when the
  // folder cannot be opened, so the count is what proves that both files were written.
  EXPECT_EQ(saved_files().size(), 2u);
  // saved_files() lists the attachment folder alone, so the user folder needs a look of its own.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/evil.sh"));
}

// One header line is enough for a message, as the SinglePlainPart row shows with "Subject: s";
// text with none has to be refused by an exception instead of giving an empty message. Nothing is
// saved, so no user folder is set up.
TEST(PrimaryBuild, TextWithoutHeadersIsNoMessage) {
  EXPECT_THROW(parse_email::build_message("no header line here\r\n"), std::runtime_error);
}

}  // namespace
