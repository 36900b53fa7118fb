#pragma once
// The rules both body parsers follow, so that the fallback parser never brings
// back what the primary one mends:
//  - Inside multipart/alternative one alternative per kind counts: the last
//    non-empty plain text and the last non-empty HTML. Everywhere else texts
//    of the same kind are joined in order: plain texts with a blank line
//    between, HTML one after the other; a plain text that follows an HTML
//    view outside its alternative is added to the HTML as escaped
//    preformatted text, so neither view loses it.
//  - A leaf part that is not body text is a file: a part with a file name
//    whatever its disposition (a text part too, unless it is a view of the
//    body: the whole message, an alternative, or the root of a
//    multipart/related, which only a disposition of attachment makes a
//    file), any non-text part (a forwarded message of any kind included), a
//    text part with disposition attachment. Only what no reader opens as a
//    file gives nothing: message/delivery-status, an unnamed signature, and
//    a text alternative of a kind not shown (text/enriched beside
//    text/plain) that neither is an attachment nor has a name (a named
//    text/calendar alternative is the invitation a reader opens).
//  - After the walk a file whose Content-Id the final HTML references as
//    "cid:<id>" is an inline file, unless its disposition is attachment;
//    every other file is an attachment.
//  - A multipart whose declared boundary never appears is read with the
//    boundary its content really uses, or else its text is the body; a
//    preamble is the body when no part gives any text and it is more than
//    the usual "this is a MIME message" notice.
// The parsers differ only in how a text part's bytes become text and how a
// file is named and saved; they pass those in.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/gmime_ptr.h"

typedef struct _GMimeObject GMimeObject;
typedef struct _GMimeMessage GMimeMessage;

namespace body_rules {

struct file_part {
  GMimeObject* part = nullptr;
  int number = 0;               // the leaf's place in walk order, from 1
  bool attachment_disposition = false;
  std::string content_id;       // the Content-Id without "<" and ">", "" when none
};

struct walk_result {
  std::optional<std::string> plain;
  std::optional<std::string> html;
  std::vector<file_part> files;
  // Messages read again with a boundary found in the content; the parts in
  // `files` may belong to them, so they live as long as the result.
  std::vector<mb::mime::gobject_ptr<GMimeMessage>> reparsed;
};

struct part_readers {
  // The text of a text/plain or text/html part; "" gives nothing.
  std::function<std::string(GMimeObject*)> text;
  // Whether the part names a file (Content-Disposition filename or
  // Content-Type name, as the parser reads them).
  std::function<bool(GMimeObject*)> has_file_name;
};

// Walks the message's part. Without attachment handling a text part with
// disposition attachment is read as text and no file is an attachment.
walk_result walk(GMimeMessage* message, const part_readers& read, bool attachments_on);

// Whether `html` references `content_id` as "cid:<content_id>" (exactly).
bool referenced_from(const std::optional<std::string>& html, std::string_view content_id);

// Whether a file part of `walked` is an inline file; otherwise it is an
// attachment (saved only with attachment handling on).
bool is_inline_file(const file_part& file, const walk_result& walked, bool attachments_on);

// The name of a file part that names no file itself: "<subject>.eml" for a
// forwarded message (message/rfc822, message/news or message/global; its
// last Subject decoded, characters that cannot stand in a file name replaced
// by "_"), else "part-<number>.<extension of its type>" (".eml" for those
// three without a subject).
std::string name_for_nameless(GMimeObject* part, int number);

// Plain text as escaped preformatted HTML: "<pre>" + text + "</pre>".
std::string as_preformatted_html(std::string_view plain);

// The text of a multipart's content that no part holds (bytes without a
// charset: UTF-8 kept, others for the charset repair), repaired.
std::string unlabelled_text(std::string_view bytes);

}  // namespace body_rules
