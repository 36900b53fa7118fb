// The rules both parsers share, over the small messages in
// tests/fixtures/mail (also a corpus for scripts/fidelity.py): texts of
// several parts joined, every file kind kept as an attachment, loosely
// written transfer encodings, odd structure. Each case runs through the
// primary and the fallback parser, which must agree (the fallback gives ""
// where the primary gives null).
#include <gmime/gmime.h>

#include "parse_support.h"
#include "serivces/parse_email.h"
#include "serivces/parse_email2.h"

namespace {
using namespace parse_test;

// A fixture as IMAP carries it: CRLF line ends.
std::string fixture(const std::string& name) {
  const std::string text = read_file(std::string(MB_FIXTURES_DIR) + "/mail/" + name + ".eml");
  std::string crlf;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a bare LF gains a CR: "a\nb" becomes "a\r\nb", while "a\r\nb" passes through unchanged,
    // so a fixture gives the same message whichever line ends its file has on disk. The i == 0
    // test must come first, since a file that opens with LF has no character before it to look at.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) crlf += '\r';
    crlf += text[i];
  }
  return crlf;
}

// The expectations are written for the primary parser, and fallback_text adapts them for the other
// one. "<null>" marks a body the message does not have. Plain parts are joined with a blank line
// between them, HTML parts with nothing between them, and a plain part that joins an HTML body is
// escaped and wrapped in <pre>, as in alternative-then-plain.
std::vector<BodyCase> shared_rule_cases() {
  // A file without a usable name is called after its part number and type, such as part-2.pdf. An
  // embedded message is called after its subject, with characters unfit for a file name replaced:
  // "Quarterly figures: Q3/Q4" gives "Quarterly figures_ Q3_Q4.eml".
  return {
      {"footer-part-joined", fixture("footer-part-joined"),
       "The meeting moves to Friday at ten.\r\n\r\n"
       "_______________________________________________\r\nSales mailing list",
       "<null>", {}, {}},
      {"alternative-then-plain", fixture("alternative-then-plain"),
       "Prices are below.\r\n\r\nDisclaimer: <confidential> & private.",
       "<p>Prices are below.</p><pre>Disclaimer: &lt;confidential&gt; &amp; private.</pre>", {}, {}},
      {"html-parts-joined", fixture("html-parts-joined"), "<null>",
       "<p>First page</p><p>Second page</p>", {}, {}},
      {"inline-pdf", fixture("inline-pdf"), "Report attached.", "<null>", {"report.pdf"}, {}},
      {"name-parameter-only", fixture("name-parameter-only"), "The offer is attached.", "<null>",
       {"offer.doc"}, {}},
      {"inline-image-without-id", fixture("inline-image-without-id"), "Here is the photo.", "<null>",
       {"site.jpg"}, {}},
      {"unreferenced-image", fixture("unreferenced-image"), "<null>", "<p>The chart is attached.</p>",
       {"part-2.png"}, {}},
      {"forwarded-message", fixture("forwarded-message"), "See the forwarded mail.", "<null>",
       {"Quarterly figures_ Q3_Q4.eml"}, {}},
      {"nameless-pdf", fixture("nameless-pdf"), "Scanned.", "<null>", {"part-2.pdf"}, {}},
      {"text-file-inline", fixture("text-file-inline"), "My notes are attached.", "<null>",
       {"notes.txt"}, {}},
      {"loose-transfer-encodings", fixture("loose-transfer-encodings"),
       "caf\u00e9 one\r\n\r\ncaf\u00e9 two\r\n\r\ncaf\u00e9 three\r\n\r\ncaf\u00e9 four\r\n\r\nfive",
       "<null>", {}, {}},
      {"base64-with-garbage", fixture("base64-with-garbage"), "Hello, the order has shipped.", "<null>",
       {}, {}},
      {"wrong-boundary", fixture("wrong-boundary"), "The order shipped.", "<null>", {"invoice.pdf"}, {}},
      {"boundary-never-appears", fixture("boundary-never-appears"),
       // GMime keeps text outside the parts with LF line ends.
       "Just a short note,\nwritten as plain text.\n", "<null>", {}, {}},
      {"preamble-only-text", fixture("preamble-only-text"),
       "Please sign the contract and send it back.\n", "<null>", {"contract.pdf"}, {}},
      {"duplicate-content-type", fixture("duplicate-content-type"), "Plain view.", "<p>HTML view.</p>", {},
       {}},
      {"boundary-prefix-of-another", fixture("boundary-prefix-of-another"),
       "Inner plain.\r\n\r\nOuter plain.", "<p>Inner html.</p><pre>Outer plain.</pre>", {}, {}},
      {"blank-lines-before-header", fixture("blank-lines-before-header"), "The order list is attached.",
       "<null>", {"order.txt"}, {}},
      {"base64-junk-after-padding", fixture("base64-junk-after-padding"),
       "Der Fahrer ruft vorher an.\nGr\u00fc\u00dfe aus K\u00f6ln: die Ware ist unterwegs.\n", "<null>", {}, {}},
      {"embedded-message-kinds", fixture("embedded-message-kinds"), "Three messages are attached.", "<null>",
       {"Meeting notes.eml", "Pr\u00fcfbericht \u62a5\u544a.eml", "part-4.partial"}, {}},
      {"alternative-named-texts", fixture("alternative-named-texts"), "The price list is below.",
       "<p>The price list is below.</p>", {}, {}},
  };
}

// The marker turns into "" and other text stays as it is, so inline-pdf expects "<null>" as HTML
// from the primary parser and "" from the fallback.
std::string fallback_text(const std::string& primary) { return primary == "<null>" ? "" : primary; }

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one UserFolder already has.
class SharedRules : public UserFolder, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(SharedRules, PrimaryParser) {
  const auto body = parse_primary(GetParam().raw);
  expect_body(body, GetParam());
}

TEST_P(SharedRules, FallbackParser) {
  // A copy, because GetParam() returns a const reference to the stored case. Only the two texts
  // are changed, so the file names must be the same from both parsers.
  BodyCase expected = GetParam();
  expected.plain = fallback_text(expected.plain);
  expected.html = fallback_text(expected.html);
  expect_body(parse_fallback(expected.raw), expected);
}

// The table is built, and its fixtures read, when GoogleTest registers the tests, before a test
// body runs.
INSTANTIATE_TEST_SUITE_P(Fixtures, SharedRules, ::testing::ValuesIn(shared_rule_cases()), [](const auto& info) {
  std::string name = info.param.name;
  // GoogleTest accepts only letters, digits and underscores in these names, so "inline-pdf"
  // becomes "inline_pdf". Names must still differ after this step, because duplicates are
  // rejected.
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
});

using SharedFiles = UserFolder;

// Kept out of the shared table because the parsers name the inline file differently: the primary
// uses the bare content id, the fallback adds ".png". The empty attachment lists show that an
// image the HTML refers to is not listed a second time, unlike the one in unreferenced-image.
TEST_F(SharedFiles, ReferencedImageStaysInlineInBothParsers) {
  const std::string raw = fixture("referenced-image");
  const auto primary = parse_primary(raw);
  EXPECT_EQ(text_of(primary, "html"), "<img src=\"" + in_folder("logo@example.test") + "\"><p>News</p>");
  EXPECT_TRUE(primary.at("attachments").as_array().empty());
  const auto fallback = parse_fallback(raw);
  EXPECT_EQ(text_of(fallback, "html"),
            "<img src=\"" + in_folder("logo@example.test.png") + "\"><p>News</p>");
  EXPECT_TRUE(fallback.at("attachments").as_array().empty());
}

// The saved file must hold the embedded message's own header as well as its text. The subject
// keeps its colon and slash there; only the file name has them replaced.
TEST_F(SharedFiles, ForwardedMessageIsSavedWhole) {
  const auto body = parse_primary(fixture("forwarded-message"));
  const auto& record = body.at("attachments").as_array().at(0).as_object();
  const std::string saved = read_file(std::string(record.at("path").as_string()));
  EXPECT_NE(saved.find("Subject: Quarterly figures: Q3/Q4"), std::string::npos);
  EXPECT_NE(saved.find("Revenue rose."), std::string::npos);
}

TEST_F(SharedFiles, FilesHoldTheDecodedBytes) {
  // Both parsers have run before the first file is read, so each file is found through the path in
  // its own record, not through a fixed name.
  for (const auto& body : {parse_primary(fixture("inline-pdf")), parse_fallback(fixture("inline-pdf"))}) {
    const auto& record = body.at("attachments").as_array().at(0).as_object();
    EXPECT_EQ(read_file(std::string(record.at("path").as_string())), "%PDF-1.4\n");
  }
}

}  // namespace
