// The composed message checked on its rendered text: the text is read back
// with GMime's parser for the structure, and scanned as lines for the exact
// header forms.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness/temp_dir.h"
#include "mime/gmime_ptr.h"
#include "serivces/send_email.h"

namespace {

namespace fs = std::filesystem;
using mb::mime::adopt;

// Kept as an ordered list entry and not as a map key, because the tests depend on header order and
// on repeats: an attachment part has Content-Type twice.
struct parsed_header {
  std::string name;
  std::string raw;  // wire value, leading space and line end removed
};

// A plain-value copy of one MIME node and everything below it, so it stays usable after the GMime
// objects it was read from are released. Only leaves fill `content` and only multiparts fill
// `children`.
struct parsed_part {
  std::string type;  // "multipart/mixed", "text/plain", ...
  std::vector<parsed_header> headers;
  std::string content;  // decoded bytes of a leaf
  std::vector<parsed_part> children;

  // Names come in wire order with repeats kept, so one equality check covers order, missing
  // headers and unexpected extra ones.
  std::vector<std::string> header_names() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.name);
    return names;
  }
  // The match is case-sensitive and the first one wins, so a second Content-Type has to be read
  // through `headers` by index. The marker "<absent>" keeps a missing header distinct from one
  // with an empty value.
  std::string header(std::string_view name) const {
    for (const auto& h : headers) {
      if (h.name == name) return h.raw;
    }
    return "<absent>";
  }
};

// Strips only the trailing line end and one leading blank: " Hi\r\n" becomes "Hi". Folds inside
// the value are left in place, because the folding test searches for them. A null value becomes an
// empty string.
std::string trim_raw(const char* raw) {
  std::string s = raw != nullptr ? raw : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  if (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

// Walks the tree depth first and copies as it goes. `object` is only borrowed. A node that is
// neither a multipart nor a GMimePart keeps just its type and headers.
parsed_part describe(GMimeObject* object) {
  parsed_part out;
  GMimeContentType* type = g_mime_object_get_content_type(object);
  out.type = std::string(g_mime_content_type_get_media_type(type)) + "/" +
             g_mime_content_type_get_media_subtype(type);
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  for (int i = 0; i < g_mime_header_list_get_count(headers); ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(headers, i);
    out.headers.push_back({g_mime_header_get_name(h), trim_raw(g_mime_header_get_raw_value(h))});
  }
  if (GMIME_IS_MULTIPART(object)) {
    auto* multipart = GMIME_MULTIPART(object);
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
      // The returned child still belongs to the multipart, so it is passed on without being
      // adopted.
      out.children.push_back(describe(g_mime_multipart_get_part(multipart, i)));
    }
  } else if (GMIME_IS_PART(object)) {
    GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object));
    auto stream = adopt(g_mime_stream_mem_new());
    // Writing through the wrapper undoes the transfer encoding, so base64 and quoted-printable
    // bodies arrive as their original bytes.
    g_mime_data_wrapper_write_to_stream(wrapper, stream.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    // The length is passed explicitly because attachment bytes may include zero. The copy has to
    // be made here, since the array belongs to `stream` and goes away with it.
    out.content.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
  }
  return out;
}

// GMime must be initialised before the first stream or parser is created. A text that cannot be
// parsed records a failure and gives an empty part; ASSERT is not possible in a function that
// returns a value, so callers check the child count before indexing.
parsed_part parse(const std::string& text) {
  mb::mime::ensure_initialized();
  auto stream = adopt(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  auto parser = adopt(g_mime_parser_new_with_stream(stream.get()));
  auto object = adopt(g_mime_parser_construct_part(parser.get(), nullptr));
  EXPECT_NE(object, nullptr);
  if (!object) return {};
  return describe(object.get());
}

// Splits at CRLF only, so a lone CR or LF stays inside its line. "a\r\n\r\nb" gives "a", "" and
// "b", while a final CRLF adds no empty line after it. Without a final CRLF the rest of the text
// is the last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// Malformed JSON throws here, so a broken fixture ends its test before any message is composed.
boost::json::object header_of(std::string_view json) { return boost::json::parse(json).as_object(); }

// The tests here only add parts and headers and read back the rendered text, so one fixed set of
// settings serves them all.
const boost::json::object smtp_config{{"smtp_host", "127.0.0.1"}, {"smtp_port", 25}, {"smtp_tls", false}};

// Writes `bytes` to a file of that name in `dir`; returns its path.
std::string put_file(const mb_test::TempDir& dir, const std::string& name, const std::string& bytes) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the path is handed to a reader. Binary mode keeps the bytes untranslated.
  std::ofstream(dir.file(name), std::ios::binary) << bytes;
  return dir.file(name);
}

// ---------------------------------------------------------------------------

struct body_case {
  // Used as the test name suffix, so it must be unique within the suite and hold only letters,
  // digits and underscores.
  const char* label;
  std::string html;
  std::string plain;     // the text/plain alternative, decoded
  std::string charset;   // both text parts, unless the plain ones below are set
  std::string encoding;
  // Needed when the two halves differ: "&#20320;" is pure ASCII as HTML, but its plain text is a
  // Chinese character and needs utf-8. Set this together with `plain_encoding`, because the test
  // looks at this field alone to decide whether both apply.
  std::string plain_charset = {};
  std::string plain_encoding = {};
};

class HtmlBody : public testing::TestWithParam<body_case> {};

// Each add_content call should give one multipart/alternative under the root. The plain text comes
// first because that format lists its versions from simplest to richest, and mail readers show the
// last one they can handle.
TEST_P(HtmlBody, BecomesOneAlternativeWithPlainTextFirst) {
  const body_case& c = GetParam();
  MySendEmail mail;
  mail.add_content(c.html);
  mail.add_msg_header("me@example.com", "pw", header_of(R"({"subject":"s","to":"you@example.com"})"),
                      smtp_config, {"you@example.com"});
  parsed_part root = parse(mail.submission_text());
  // ASSERT and not EXPECT, because the next line indexes the list, which is empty when parsing
  // failed.
  ASSERT_EQ(root.children.size(), 1u);
  const parsed_part& alternative = root.children[0];
  EXPECT_EQ(alternative.type, "multipart/alternative");
  EXPECT_EQ(alternative.header_names(), (std::vector<std::string>{"Content-Type", "MIME-Version"}));
  EXPECT_EQ(alternative.header("MIME-Version"), "1.0");
  ASSERT_EQ(alternative.children.size(), 2u);
  const parsed_part& plain = alternative.children[0];
  const parsed_part& html = alternative.children[1];
  EXPECT_EQ(plain.type, "text/plain");
  EXPECT_EQ(html.type, "text/html");
  for (const parsed_part* part : {&plain, &html}) {
    bool own = part == &plain && !c.plain_charset.empty();
    // The whole list is compared, so an extra header on a text part fails as much as a missing
    // one.
    EXPECT_EQ(part->header_names(),
              (std::vector<std::string>{"Content-Type", "MIME-Version", "Content-Transfer-Encoding"}));
    // Compares the raw header text, so quotes around the charset or a different letter case would
    // fail too, as in `text/plain; charset=us-ascii`.
    EXPECT_EQ(part->header("Content-Type"), part->type + "; charset=" + (own ? c.plain_charset : c.charset));
    EXPECT_EQ(part->header("Content-Transfer-Encoding"), own ? c.plain_encoding : c.encoding);
    EXPECT_EQ(part->header("MIME-Version"), "1.0");
  }
  // Line ends travel as CRLF; compare the texts with LF.
  auto unix_text = [](std::string s) {
    std::erase(s, '\r');
    return s;
  };
  EXPECT_EQ(unix_text(plain.content), c.plain);
  // CR is removed from both sides here because the crlf_source case has CRs in its HTML input. The
  // expected plain texts are already written with LF alone.
  EXPECT_EQ(unix_text(html.content), unix_text(c.html));
}

INSTANTIATE_TEST_SUITE_P(
    Composition, HtmlBody,
    testing::Values(
        body_case{"ascii", "<p>Hello</p>", "Hello", "us-ascii", "7bit"},
        body_case{"entity", "<p>a&amp;b</p>", "a&b", "us-ascii", "7bit"},
        body_case{"paragraphs_run_together", "<p>one</p><p>two</p>", "onetwo", "us-ascii", "7bit"},
        body_case{"source_line_breaks_stay", "<p>one</p>\n<p>two</p>", "one\ntwo", "us-ascii", "7bit"},
        body_case{"br_adds_nothing", "a<br>b", "ab", "us-ascii", "7bit"},
        body_case{"script_and_style_are_not_text",
                  "<style>p{color:red}</style><p>x</p><script>var y=1;</script>", "x", "us-ascii",
                  "7bit"},
        body_case{"chinese", "<p>你好，世界</p>", "你好，世界", "utf-8", "base64"},
        body_case{"chinese_reference_in_ascii_source", "<p>&#20320;</p>", "你", "us-ascii", "7bit",
                  "utf-8", "base64"},
        body_case{"latin1_letter_is_still_utf8", "<p>café</p>", "café", "utf-8", "base64"},
        body_case{"crlf_source", "<p>a</p>\r\n<p>b</p>", "a\nb", "us-ascii", "7bit"},
        body_case{"line_past_smtp_limit", "<p>" + std::string(1200, 'x') + "</p>",
                  std::string(1200, 'x'), "us-ascii", "quoted-printable"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------

struct header_case {
  const char* label;
  std::string header_json;
  std::vector<std::string> names;  // root header names after Content-Type, MIME-Version
  // Needs only the values a case is about; the name list already shows which headers exist.
  std::vector<std::pair<std::string, std::string>> raw;  // exact wire values
};

class MessageHeaders : public testing::TestWithParam<header_case> {};

TEST_P(MessageHeaders, FollowTheFixedOrderAndForms) {
  const header_case& c = GetParam();
  MySendEmail mail;
  mail.add_content("<p>x</p>");
  mail.add_msg_header("me@example.com", "pw", header_of(c.header_json), smtp_config, {"a@example.com"});
  parsed_part root = parse(mail.draft_text());
  EXPECT_EQ(root.type, "multipart/mixed");
  std::vector<std::string> expected{"Content-Type", "MIME-Version"};
  expected.insert(expected.end(), c.names.begin(), c.names.end());
  EXPECT_EQ(root.header_names(), expected);
  EXPECT_EQ(root.header("MIME-Version"), "1.0");
  EXPECT_EQ(root.header("From"), "me@example.com");
  for (const auto& [name, value] : c.raw) EXPECT_EQ(root.header(name), value) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Composition, MessageHeaders,
    testing::Values(
        header_case{"minimal", R"({"subject":"Hi","to":"b@example.com"})",
                    {"Subject", "From", "To"},
                    {{"Subject", "Hi"}, {"To", "b@example.com"}}},
        header_case{"all_fields_in_order",
                    R"({"replyto":"r@example.com","bcc":"z@example.com","cc":"c@example.com","to":"b@example.com","subject":"Hi"})",
                    {"Subject", "From", "To", "Cc", "Bcc", "Reply-to"},
                    {{"Cc", "c@example.com"}, {"Bcc", "z@example.com"}, {"Reply-to", "r@example.com"}}},
        header_case{"to_list_joined_without_space",
                    R"({"subject":"Hi","to":["b@example.com","c@example.com"]})",
                    {"Subject", "From", "To"},
                    {{"To", "b@example.com,c@example.com"}}},
        header_case{"to_of_other_type_gives_no_field", R"({"subject":"Hi","to":7,"cc":null})",
                    {"Subject", "From"},
                    {}},
        header_case{"cc_list", R"({"subject":"Hi","to":"b@example.com","cc":["c@x.cn","d@x.cn"]})",
                    {"Subject", "From", "To", "Cc"},
                    {{"Cc", "c@x.cn,d@x.cn"}}},
        header_case{"chinese_subject_is_encoded", R"({"subject":"你好","to":"b@example.com"})",
                    {"Subject", "From", "To"},
                    {{"Subject", "=?utf-8?b?5L2g5aW9?="}}},
        header_case{"chinese_display_name_keeps_address",
                    R"({"subject":"Hi","to":"张三 <zs@example.com>"})",
                    {"Subject", "From", "To"},
                    {{"To", "=?UTF-8?b?5byg5LiJ?= <zs@example.com>"}}},
        header_case{"line_break_in_subject_is_flattened",
                    "{\"subject\":\"Hi\\r\\nBcc: evil@example.com\",\"to\":\"b@example.com\"}",
                    {"Subject", "From", "To"},
                    {{"Subject", "Hi Bcc: evil@example.com"}}},
        header_case{"line_break_in_to_is_flattened",
                    "{\"subject\":\"Hi\",\"to\":\"b@example.com\\nX-Evil: 1\"}",
                    {"Subject", "From", "To"},
                    {{"To", "b@example.com X-Evil: 1"}}}),
    [](const auto& info) { return std::string(info.param.label); });

// The fixed parts "=?utf-8?b?" and "?=" take 12 of the 75 characters. The 63 left hold 60 base64
// characters, which is 45 bytes or 15 Chinese characters, so this subject must be split over
// several encoded words.
TEST(Composition, ChineseSubjectDecodesBackWhole) {
  const std::string subject = "关于下季度合作方案的会议纪要以及附件中的报价单，请查收并回复确认，谢谢！";
  MySendEmail mail;
  boost::json::object header{{"subject", subject}, {"to", "b@example.com"}};
  mail.add_msg_header("me@example.com", "pw", header, smtp_config, {"b@example.com"});
  std::string raw = parse(mail.draft_text()).header("Subject");
  // Encoded words of at most 75 characters, each a whole UTF-8 sequence.
  std::size_t pos = 0;
  int words = 0;
  while (pos < raw.size()) {
    // Splits at blanks alone. A folded header would leave a line break on the end of a word and
    // fail the "?=" check, so the words are expected on one line.
    std::size_t end = raw.find(' ', pos);
    if (end == std::string::npos) end = raw.size();
    std::string word = raw.substr(pos, end - pos);
    EXPECT_LE(word.size(), 75u) << word;
    EXPECT_TRUE(word.starts_with("=?utf-8?b?") && word.ends_with("?=")) << word;
    ++words;
    pos = end + 1;
  }
  // Makes sure the subject was really split; with a single word the test would say nothing about
  // where the cuts fall.
  EXPECT_GT(words, 1);
  // The decoder drops the blanks between neighbouring encoded words, so the result must equal the
  // subject exactly. It is allocated by GLib and is freed only after the comparison has copied it.
  char* decoded = g_mime_utils_header_decode_text(nullptr, raw.c_str());
  EXPECT_EQ(std::string(decoded), subject);
  g_free(decoded);
}

// A Bcc line in the submitted text would reveal the hidden recipients to everyone. The hidden
// address is still passed in the recipient list, separately from the header.
TEST(Composition, BccOnlyInTheDraftRendering) {
  MySendEmail mail;
  mail.add_content("<p>x</p>");
  mail.add_msg_header("me@example.com", "pw",
                      header_of(R"({"subject":"Hi","to":"b@example.com","bcc":["h@example.com"]})"),
                      smtp_config, {"b@example.com", "h@example.com"});
  EXPECT_EQ(parse(mail.draft_text()).header("Bcc"), "h@example.com");
  EXPECT_EQ(parse(mail.submission_text()).header("Bcc"), "<absent>");
  // The check above sees only the root headers; this scan covers every line of the rendered text.
  for (const auto& line : lines_of(mail.submission_text())) EXPECT_FALSE(line.starts_with("Bcc"));
}

// Combines LF-only HTML, a non-ASCII body, a binary attachment and a very long To list, so that
// differently encoded pieces all pass through the same line end and length checks.
TEST(Composition, RenderingsUseCrlfOnlyAndFoldOnlyPastTheLineLimit) {
  mb_test::TempDir dir;
  std::vector<std::string> many;
  // Ten addresses of 21 characters, fifty of 22 and 59 commas make 1369 characters, which cannot
  // fit on one line of 998.
  for (int i = 0; i < 60; ++i) many.push_back("receiver" + std::to_string(i) + "@example.com");
  boost::json::object header{{"subject", "Hi"}, {"to", boost::json::array(many.begin(), many.end())}};
  MySendEmail mail;
  mail.add_content("<p>line one</p>\n<p>line two</p>\n");
  mail.add_content("<p>第二</p>\n");
  // 3000 bytes become 4000 base64 characters, so the encoded body must be wrapped to pass the
  // length check.
  mail.add_file(put_file(dir, "a.bin", std::string(3000, '\x01')), "a.bin");
  mail.add_msg_header("me@example.com", "pw", header, smtp_config, many);
  for (const std::string& text : {mail.draft_text(), mail.submission_text()}) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Both directions are needed: this one finds an LF without a CR before it, the next a CR
      // without an LF after it.
      if (text[i] == '\n') {
        ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
      }
      if (text[i] == '\r') {
        ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at " << i;
      }
    }
    // SMTP allows 1000 octets per line including CRLF, which leaves 998 for the text.
    for (const auto& line : lines_of(text)) EXPECT_LE(line.size(), 998u);
    // The closing boundary ends in "--", so the text must stop right after the outermost
    // multipart, with its CRLF present.
    ASSERT_TRUE(text.ends_with("--\r\n"));
  }
  // 60 addresses need more than one line; unfolded, the list is unchanged.
  std::string to = parse(mail.draft_text()).header("To");
  // A fold is a line break followed by a blank, and trim_raw leaves those inside the value.
  EXPECT_NE(to.find("\n "), std::string::npos);
  char* unfolded = g_mime_utils_header_unfold(to.c_str());
  std::string joined;
  for (const auto& m : many) joined += (joined.empty() ? "" : ",") + m;
  std::string got = unfolded;
  g_free(unfolded);
  // Folding puts blanks into a list that was joined by bare commas. No address here contains a
  // blank, so removing them all loses nothing of the list.
  std::erase(got, ' ');
  EXPECT_EQ(got, joined);
}

// ---------------------------------------------------------------------------

struct attachment_case {
  const char* label;
  std::string file_name;
  std::string disposition;
};

class Attachment : public testing::TestWithParam<attachment_case> {};

// The attachment is stored under one name and added under another, so the header can be shown to
// use the name given by the caller.
TEST_P(Attachment, CarriesTwoContentTypesAndItsName) {
  const attachment_case& c = GetParam();
  mb_test::TempDir dir;
  std::string bytes;
  // 7 and 256 share no factor, so the first 256 steps already produce every byte value, including
  // zero, CR and LF, which a text conversion would damage.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 7);
  MySendEmail mail;
  mail.add_file(put_file(dir, "on-disk-name.bin", bytes), c.file_name);
  mail.add_msg_header("me@example.com", "pw", header_of(R"({"subject":"s","to":"b@example.com"})"),
                      smtp_config, {"b@example.com"});
  std::string text = mail.submission_text();
  parsed_part root = parse(text);
  ASSERT_EQ(root.children.size(), 1u);
  const parsed_part& part = root.children[0];
  EXPECT_EQ(part.header_names(),
            (std::vector<std::string>{"Content-Type", "MIME-Version", "Content-Transfer-Encoding",
                                      "Content-Type", "Content-Disposition"}));
  // Both copies are read by index, because header() would return the first one twice.
  EXPECT_EQ(part.headers[0].raw, "application/octet-stream");
  EXPECT_EQ(part.headers[3].raw, "application/octet-stream");
  EXPECT_EQ(part.header("MIME-Version"), "1.0");
  EXPECT_EQ(part.header("Content-Transfer-Encoding"), "base64");
  EXPECT_EQ(part.header("Content-Disposition"), c.disposition);
  EXPECT_EQ(part.content, bytes);
  // The body lines between the part's blank line and the next boundary.
  auto lines = lines_of(text);
  // Matching the complete line also requires that the header is not folded, even for the
  // percent-encoded names.
  auto start = std::find(lines.begin(), lines.end(), "Content-Disposition: " + c.disposition);
  ASSERT_NE(start, lines.end());
  // Skips the header line itself and the blank line after it, which works because
  // Content-Disposition is the part's last header. MIME limits base64 lines to 76 characters.
  for (auto it = start + 2; it != lines.end() && !it->empty(); ++it) EXPECT_LE(it->size(), 76u);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "on-disk-name.bin"), lines.end());
}

// Printable ASCII names go into a quoted string with backslash escapes. Other names use the
// extended form with percent-encoded UTF-8 bytes, and so does a name with a line break: CR LF
// becomes %0D%0A and cannot start a new header line.
INSTANTIATE_TEST_SUITE_P(
    Composition, Attachment,
    testing::Values(
        attachment_case{"ascii", "report.pdf", "attachment; filename=\"report.pdf\""},
        attachment_case{"quote_and_backslash", "a\"b\\c.txt", "attachment; filename=\"a\\\"b\\\\c.txt\""},
        attachment_case{"chinese", "报价单.xlsx",
                        "attachment; filename*=utf-8''%E6%8A%A5%E4%BB%B7%E5%8D%95.xlsx"},
        attachment_case{"line_break_is_percent_encoded", "a\r\nb.txt",
                        "attachment; filename*=utf-8''a%0D%0Ab.txt"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Composition, ChildrenFollowCallOrder) {
  mb_test::TempDir dir;
  std::string file = put_file(dir, "f.txt", "data");
  // True adds an HTML body and false adds the file. The empty order checks that a message with
  // headers alone has no children.
  const std::vector<std::vector<bool>> orders{{true, true}, {false, false}, {false, true, false}, {}};
  for (const auto& order : orders) {
    MySendEmail mail;
    std::vector<std::string> expected;
    for (bool html : order) {
      if (html) {
        mail.add_content("<p>x</p>");
        expected.push_back("multipart/alternative");
      } else {
        mail.add_file(file, "f.txt");
        expected.push_back("application/octet-stream");
      }
    }
    mail.add_msg_header("me@example.com", "pw", header_of(R"({"subject":"s","to":"b@example.com"})"),
                        smtp_config, {"b@example.com"});
    std::vector<std::string> types;
    for (const auto& child : parse(mail.submission_text()).children) types.push_back(child.type);
    // Comparing whole lists checks the number of children as well as their order.
    EXPECT_EQ(types, expected);
  }
}

// The second path is a directory. On Linux opening one for reading can succeed and only the read
// fails, so this case needs more than a check that the file opened.
TEST(Composition, UnreadableAttachmentFails) {
  mb_test::TempDir dir;
  MySendEmail mail;
  EXPECT_THROW(mail.add_file(put_file(dir, "x", "") + ".missing", "x"), std::runtime_error);
  EXPECT_THROW(mail.add_file(fs::temp_directory_path().string(), "dir"), std::runtime_error);
}

}  // namespace
