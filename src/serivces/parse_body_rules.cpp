/*
 * Decides which parts of a MIME message are its body text and which are files. walk sends the part
 * tree through a walker, which merges the texts of children on the way up and appends files to the
 * shared walk_result in the order it meets them. Multiparts that GMime left without children are
 * parsed again from their raw content. The functions after walk work on its result: they tell
 * inline files from attachments and make names for parts that have none. How text is decoded and
 * file names are found is left to the caller's part_readers.
 */
#include "serivces/parse_body_rules.h"

#include <gmime/gmime.h>

#include <algorithm>

#include "mime/header_words.h"
#include "mime/html_text.h"
#include "mime/mime_part.h"
#include "serivces/charset_repair.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace body_rules {
namespace {

// The comparison ignores ASCII case; a part without a disposition matches no value.
bool disposition_is(GMimeObject* part, const char* value) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
  if (disposition == nullptr) return false;
  const char* actual = g_mime_content_disposition_get_disposition(disposition);
  return actual != nullptr && mb::text::ascii_iequals(actual, value);
}

// Angle brackets are removed so the id can be compared with a cid: reference: "<img1@host>" gives
// "img1@host". A missing header gives an empty id.
std::string content_id_of(GMimeObject* part) {
  auto value = mb::mime::raw_header(part, "Content-Id");
  if (!value) return {};
  std::string id;
  for (char c : *value) {
    if (c != '<' && c != '>') id += c;
  }
  return std::string(mb::text::trim_ascii_space(id));
}

bool has_text(const std::string& text) {
  return !mb::text::trim_ascii_space(text).empty();
}

// Line breaks at the seam are replaced by exactly one blank line: "Hi\n" and "\nBye" become
// "Hi\r\n\r\nBye". A first text is taken as it is.
void join_plain(std::optional<std::string>& into, const std::string& add) {
  if (!into) {
    into = add;
    return;
  }
  while (!into->empty() && (into->back() == '\n' || into->back() == '\r')) into->pop_back();
  size_t start = 0;
  while (start < add.size() && (add[start] == '\n' || add[start] == '\r')) ++start;
  *into += "\r\n\r\n";
  into->append(add, start);
}

bool is_signature(const std::string& type) {
  return type == "application/pgp-signature" || type == "application/pkcs7-signature" ||
         type == "application/x-pkcs7-signature";
}

// "This is a multi-part message in MIME format." and its kin: what mailers
// write before the first part for readers that do not know MIME.
bool is_mime_notice(const std::string& text) {
  const std::string lower = mb::text::ascii_lower(text);
  // The length bound keeps a longer body that merely mentions MIME from being taken for the
  // notice.
  return lower.size() < 300 && (lower.find("mime") != std::string::npos ||
                                lower.find("multi-part") != std::string::npos ||
                                lower.find("multipart") != std::string::npos);
}

// One walker serves one message: the leaf count and the list of reparsed messages run across all
// nesting levels.
class walker {
 public:
  walker(const part_readers& read, bool attachments_on, walk_result& out)
      : read_(read), attachments_on_(attachments_on), out_(out) {}

  struct texts {
    std::optional<std::string> plain, html;
  };

  // Where a part stands. The whole message, an alternative and the root of
  // a multipart/related are views of the body: their text is body text
  // whatever name they carry.
  enum class place { whole_message, inner, alternative, related_root };

  texts node(GMimeObject* part, place where) {
    if (GMIME_IS_MULTIPART(part)) return multipart(part);
    return leaf(part, where);
  }

 private:
  texts multipart(GMimeObject* part) {
    auto* multipart = GMIME_MULTIPART(part);
    const std::string subtype = media_subtype(part);
    const int count = g_mime_multipart_get_count(multipart);
    if (count == 0) return unsplit(part, subtype);
    texts result;
    for (int i = 0; i < count; ++i) {
      GMimeObject* child = g_mime_multipart_get_part(multipart, i);
      if (child == nullptr) continue;
      // Only the first child of a related multipart is its root; the others are inner parts, where
      // a text with a file name can become a file.
      const place where = subtype == "alternative"            ? place::alternative
                          : subtype == "related" && i == 0 ? place::related_root
                                                           : place::inner;
      texts got = node(child, where);
      // A later alternative replaces an earlier one of the same kind, while plain and HTML are
      // kept side by side. A child that gave no text of a kind leaves the earlier one standing.
      if (subtype == "alternative") {
        if (got.plain) result.plain = std::move(got.plain);
        if (got.html) result.html = std::move(got.html);
        continue;
      }
      // Read before this child's HTML is added. Once there is HTML, a later child with plain text
      // alone must appear in it too, or an HTML reader would miss it: "A" as HTML followed by "B"
      // as plain gives HTML "A<pre>B</pre>" and plain "B". Plain text that comes before the first
      // HTML stays in the plain view alone.
      const bool html_before = result.html.has_value();
      if (got.html) result.html = result.html ? *result.html + *got.html : *got.html;
      if (got.plain) {
        if (html_before && !got.html) *result.html += as_preformatted_html(*got.plain);
        join_plain(result.plain, *got.plain);
      }
    }
    return result;
  }

  // A multipart GMime could not split: its declared boundary never appears.
  texts unsplit(GMimeObject* part, const std::string& subtype) {
    const std::string content = mb::mime::raw_content(part);
    // Each reading again works on a shorter text than the one before, so it
    // ends; the bound keeps a hostile nest of them from costing more.
    constexpr size_t max_readings = 8;
    std::optional<std::string> boundary;
    // The count covers the whole message, not this nest alone. Once eight reparsed messages are
    // held, the content is shown as text instead.
    if (out_.reparsed.size() < max_readings) boundary = mb::mime::boundary_in(content);
    if (boundary) {
      if (auto again = mb::mime::parse_as_multipart(subtype.empty() ? "mixed" : subtype, *boundary, content)) {
        GMimeObject* top = g_mime_message_get_mime_part(again.get());
        // The result keeps the reparsed message alive, since files found under top refer to parts
        // inside it. top was fetched above because again is empty after the move.
        out_.reparsed.push_back(std::move(again));
        if (top != nullptr && GMIME_IS_MULTIPART(top) && g_mime_multipart_get_count(GMIME_MULTIPART(top)) > 0) {
          texts result = multipart(top);
          if (!result.plain) {
            // What stood before the first part was the body after all.
            const char* prologue = g_mime_multipart_get_prologue(GMIME_MULTIPART(top));
            if (prologue != nullptr) {
              std::string text = unlabelled_text(prologue);
              if (has_text(text) && !is_mime_notice(text)) result.plain = text;
            }
          }
          return result;
        }
      }
    }
    texts result;
    // No usable boundary was found, so the whole content becomes plain text unless it is blank.
    std::string text = unlabelled_text(content);
    if (has_text(text)) result.plain = std::move(text);
    return result;
  }

  texts leaf(GMimeObject* part, place where) {
    // Every leaf takes a number, including those that end up as body text or are dropped: after a
    // text body as leaf 1, the next part is 2.
    const int number = ++leaves_;
    const std::string type = mb::mime::media_type(part);
    const bool attachment = disposition_is(part, "attachment");
    if (type == "text/plain" || type == "text/html") {
      // Mailers name the text views they write too ("message.html"); only
      // a disposition of attachment makes one of those a file.
      const bool body_view = where != place::inner;
      // With attachments_on, an inner text/plain that has a file name is a file, while the same
      // part as an alternative stays body text. Without attachments_on no plain or HTML part
      // becomes a file.
      const bool file = attachments_on_ && (attachment || (!body_view && read_.has_file_name(part)));
      if (!file) {
        texts result;
        std::string text = read_.text(part);
        // Empty text leaves the optional unset, so an empty alternative does not replace one that
        // had text.
        if (!text.empty()) (type == "text/html" ? result.html : result.plain) = std::move(text);
        return result;
      }
    }
    if (type == "message/delivery-status") return {};
    // Another rendering of the text already shown (text/enriched beside the
    // plain text), and a signature nobody named: a reader opens neither as a
    // file, and a CRM user would find one in every signed mail.
    if (where == place::alternative && type.starts_with("text/") && !attachment && !read_.has_file_name(part)) {
      return {};
    }
    if (is_signature(type) && !read_.has_file_name(part)) return {};
    out_.files.push_back(file_part{part, number, attachment, content_id_of(part)});
    return {};
  }

  // For a type without a slash, find gives npos and npos + 1 wraps to 0, so the whole string is
  // returned.
  static std::string media_subtype(GMimeObject* part) {
    const std::string type = mb::mime::media_type(part);
    return type.substr(type.find('/') + 1);
  }

  const part_readers& read_;
  bool attachments_on_;
  walk_result& out_;
  int leaves_ = 0;
};

// Returns null for a type not listed; the caller then derives an extension from the subtype.
const char* extension_of(const std::string& type) {
  static const std::pair<const char*, const char*> known[] = {
      {"application/octet-stream", "bin"},
      {"application/msword", "doc"},
      {"application/vnd.ms-excel", "xls"},
      {"application/vnd.ms-powerpoint", "ppt"},
      {"application/x-zip-compressed", "zip"},
      {"application/ms-tnef", "dat"},
      {"application/pgp-signature", "asc"},
      {"application/pkcs7-signature", "p7s"},
      {"application/x-pkcs7-signature", "p7s"},
      {"image/jpeg", "jpg"},
      {"text/plain", "txt"},
      {"text/x-vcard", "vcf"},
      {"text/vcard", "vcf"},
      {"text/calendar", "ics"},
      {"message/rfc822", "eml"},
      {"message/news", "eml"},
      {"message/global", "eml"},
  };
  for (const auto& [name, extension] : known) {
    if (type == name) return extension;
  }
  return nullptr;
}

// Control characters and those reserved in file names become underscores, so "Re: a/b" gives "Re_
// a_b". Bytes of 0x80 and above pass unchanged, which keeps UTF-8 sequences whole.
std::string file_name_safe(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) ? '_' : c;
  }
  return std::string(mb::text::trim_ascii_space(out));
}

}  // namespace

walk_result walk(GMimeMessage* message, const part_readers& read, bool attachments_on) {
  walk_result out;
  GMimeObject* top = g_mime_message_get_mime_part(message);
  if (top == nullptr) return out;
  walker w(read, attachments_on, out);
  walker::texts texts = w.node(top, walker::place::whole_message);
  // When no part gave any text, the words before the first part are the last place to look for a
  // body.
  if (!texts.plain && !texts.html && GMIME_IS_MULTIPART(top) &&
      g_mime_multipart_get_count(GMIME_MULTIPART(top)) > 0) {
    if (const char* prologue = g_mime_multipart_get_prologue(GMIME_MULTIPART(top))) {
      std::string text = unlabelled_text(prologue);
      if (has_text(text) && !is_mime_notice(text)) texts.plain = std::move(text);
    }
  }
  out.plain = std::move(texts.plain);
  out.html = std::move(texts.html);
  return out;
}

bool referenced_from(const std::optional<std::string>& html, std::string_view content_id) {
  // An empty id must be refused here, as the search would otherwise be for "cid:" alone and match
  // any such reference.
  if (!html || content_id.empty()) return false;
  return html->find("cid:" + std::string(content_id)) != std::string::npos;
}

bool is_inline_file(const file_part& file, const walk_result& walked, bool attachments_on) {
  // With attachments_on, an explicit attachment disposition outweighs a reference from the HTML.
  if (attachments_on && file.attachment_disposition) return false;
  return referenced_from(walked.html, file.content_id);
}

// An embedded message is named after its subject, if anything is left of it once cleaned.
// Otherwise the name comes from number and type: an application/x-tar part numbered 4 becomes
// "part-4.tar", and a message/rfc822 part without a subject, numbered 2, "part-2.eml".
std::string name_for_nameless(GMimeObject* part, int number) {
  const std::string type = mb::mime::media_type(part);
  if (GMIME_IS_MESSAGE_PART(part)) {
    GMimeMessage* embedded = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    if (embedded != nullptr) {
      if (auto subject = mb::mime::last_raw_header(GMIME_OBJECT(embedded), "Subject")) {
        std::string name = file_name_safe(handle_code_str(mb::mime::decode_header_words(*subject)));
        if (!name.empty()) return name + ".eml";
      }
    }
  }
  std::string extension;
  if (const char* known = extension_of(type)) {
    extension = known;
  } else {
    extension = file_name_safe(type.substr(type.find('/') + 1));
    if (extension.starts_with("x-")) extension.erase(0, 2);
  }
  return "part-" + std::to_string(number) + (extension.empty() ? "" : "." + extension);
}

std::string as_preformatted_html(std::string_view plain) {
  // Escaped so that characters such as < in the plain text are shown rather than read as markup.
  return "<pre>" + mb::mime::html_escaped(plain) + "</pre>";
}

std::string unlabelled_text(std::string_view bytes) {
  std::string text = mb::text::utf8_else_latin1(bytes);
  const bool seven_bit = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Pure ASCII is returned as it stands; only text with higher bytes goes through handle_code_str.
  return seven_bit ? text : handle_code_str(text);
}

}  // namespace body_rules
