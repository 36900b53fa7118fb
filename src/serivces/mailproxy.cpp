#include "serivces/mailproxy.h"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

#include "imap/flags.h"
#include "imap/format.h"
#include "async/turn_queue.h"
#include "log/log.h"
#include "mime/header_block.h"
#include "mime/header_words.h"
#include "serivces/mail_failure.h"
#include "serivces/charset_repair.h"
#include "text/ascii.h"
#include "text/decimal.h"

namespace asio = boost::asio;
namespace json = boost::json;
using mb::imap::command_error;
using mb::imap::response;
using mb::imap::value;

namespace {

const char* const header_fields = "BODY.PEEK[HEADER.FIELDS (message-id from to subject date cc bcc)]";

// Folder names come from clients; one with a line break would end our
// command early and start another of the client's making.
const std::string& folder(const std::string& name) {
  if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    throw std::invalid_argument("folder name contains CR, LF or NUL; refused");
  return name;
}

// Digits only, as a UID or a message sequence number is written.
std::uint64_t unsigned_whole_number(const std::string& text) {
  const auto n = mb::text::parse_decimal<std::uint64_t>(text);
  if (!n) throw std::invalid_argument("not a whole number: " + text);
  return *n;
}

// The header fields as the tolerant MIME parser splits them: (name, value)
// in the order of the text, each value unfolded with its encoded words
// decoded as one text (mime/header_words.h).
std::vector<std::pair<std::string, std::string>> parse_headers(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& field : mb::mime::header_fields(text))
    out.emplace_back(std::move(field.name), mb::mime::decode_header_words(field.raw_value));
  return out;
}

std::uint64_t uid_of(const response& r) {
  const value* uid = mb::imap::fetch_item(r, "UID");
  if (uid == nullptr || uid->type != value::kind::number)
    throw std::runtime_error("message " + std::to_string(*r.number) + " came without its UID");
  return uid->number;
}

// Whether the server answered a header fetch with NIL for the message: it was
// expunged after the view the answer came from.
bool header_gone(const response& h) {
  const value* text = mb::imap::fetch_item_prefix(h, "BODY[HEADER.FIELDS");
  return text != nullptr && text->type == value::kind::nil;
}

// The whole message a FETCH answer carries; null for an answer without one
// (flags the server volunteered) or with NIL, which the server gives for a
// message removed after the view it answered from: gone, not empty.
const value* message_text(const response& r) {
  const value* body = mb::imap::fetch_item(r, "BODY[]");
  return body == nullptr || body->type == value::kind::nil ? nullptr : body;
}

// The header fields of `text` as a record, names in lower case. A field a
// message has at most once (RFC 5322) but carries repeated counts by its
// last occurrence.
json::object record_of_fields(const std::string& text) {
  json::object record;
  for (auto& [name, val] : parse_headers(text)) record[mb::text::ascii_lower(name)] = std::move(val);
  return record;
}

// The header fields of one FETCH answer as a record; empty for a message
// without any header.
std::optional<json::object> header_record(const response& h) {
  const value* text = mb::imap::fetch_item_prefix(h, "BODY[HEADER.FIELDS");
  if (text == nullptr) throw std::runtime_error("no header text in the answer");
  return record_of_fields(text->text);
}

// What a message's header holds of the window's fields, read from the start
// of the message (`start`, its first bytes) past blank lines before the
// header: mail saved and imported again may begin with one, which the server
// takes for the end of an empty header.
json::object record_from_message_start(const std::string& start) {
  static constexpr std::string_view window_fields[] = {"message-id", "from", "to", "subject", "date", "cc", "bcc"};
  const size_t header = mb::mime::header_block_start(start);
  json::object record;
  if (header == 0) return record;
  for (auto& [name, val] : record_of_fields(start.substr(header))) {
    if (std::find(std::begin(window_fields), std::end(window_fields), name) != std::end(window_fields))
      record[name] = std::move(val);
  }
  return record;
}

// Which message a FETCH answer of a window is about: its UID in a window of
// UIDs, its sequence number otherwise. A UID FETCH may end with the server's
// news of messages expunged elsewhere, which renumbers every later message
// before the window's next command; UIDs stay. A plain FETCH carries no such
// news, so within a window of sequence numbers they stay too.
std::optional<std::uint64_t> window_key(const response& r, bool use_uid) {
  if (!use_uid) return *r.number;
  const value* uid = mb::imap::fetch_item(r, "UID");
  if (uid == nullptr || uid->type != value::kind::number) return std::nullopt;
  return uid->number;
}

std::optional<std::string> internal_date(const std::vector<response>& answers, std::uint64_t key, bool use_uid) {
  for (const auto& r : answers)
    if (window_key(r, use_uid) == key)
      if (const value* d = mb::imap::fetch_item(r, "INTERNALDATE")) return d->text;
  return std::nullopt;
}

void complete_record(json::object& record, std::uint32_t seq, std::uint64_t key,
                     const std::map<std::uint64_t, json::array>& flags_by_key,
                     const std::map<std::uint64_t, std::uint64_t>& uid_by_key) {
  auto flags = flags_by_key.find(key);
  if (flags == flags_by_key.end()) throw std::runtime_error("no flags for the message");
  record["flags"] = flags->second;
  // A message without From or Subject (or without any header) is kept with
  // empty texts: leaving it out would lose it from the offline copy for good,
  // as the next window starts after its UID.
  for (const char* key : {"from", "subject"}) {
    const json::value* v = record.if_contains(key);
    record[key] = v != nullptr && v->is_string() ? handle_code_str(v->as_string()) : std::string();
  }
  auto uid = uid_by_key.find(key);
  if (uid == uid_by_key.end()) throw std::runtime_error("no UID for the message");
  record["uuid"] = uid->second;
  record["index"] = seq;
}

}  // namespace

FolderChanged::FolderChanged(std::string name, std::uint32_t now)
    : std::runtime_error("folder " + name + " changed on the server (UIDVALIDITY now " + std::to_string(now) +
                         "): its stored messages no longer match the server's; sync the folder again"),
      mailbox(std::move(name)),
      uidvalidity(now) {}

asio::awaitable<mb::imap::selected_view> MailProxy::select_checked(const std::string& mailbox,
                                                                   std::optional<std::uint32_t> uidvalidity,
                                                                   std::chrono::milliseconds fresh_for) {
  const mb::imap::selected_view view = co_await client->ensureSelected(folder(mailbox), fresh_for);
  if (uidvalidity) {
    const auto now = client->uidValidity(mailbox);
    if (now && *now != *uidvalidity) throw FolderChanged(mailbox, *now);
  }
  co_return view;
}

MailProxy::MailProxy(std::shared_ptr<IMAP4Client> c) : client(std::move(c)) {
  if (!client || client->connection() == nullptr)
    throw std::invalid_argument("MailProxy needs a connected IMAP4Client");
  queue_ = std::make_unique<mb::async::turn_queue>();
}

MailProxy::~MailProxy() = default;

asio::awaitable<json::object> MailProxy::examine_listed(std::string name) {
  co_return co_await client->examine(folder(name));
}

asio::awaitable<json::object> MailProxy::getBoxInfo() {
  auto turn = co_await queue_->acquire();
  auto folders = co_await client->list("", "*");
  json::object info;
  for (const auto& f : folders) {
    bool has_children = false;
    for (const auto& flag : f.flags) has_children = has_children || flag == "\\HasChildren";
    if (has_children) continue;
    auto examined = co_await attempt(examine_listed(f.name));
    if (examined.failure) {
      mb::log::error("examine " + f.name + " failed: " + examined.failure->text());
      continue;
    }
    info[f.name] = std::move(*examined.value);
  }
  co_return info;
}

asio::awaitable<json::array> MailProxy::queryMailList(std::string mailbox, std::string start,
                                                      std::string end, bool use_uid,
                                                      std::optional<std::uint32_t> uidvalidity) {
  return queryMailList(std::move(mailbox), unsigned_whole_number(start), unsigned_whole_number(end), use_uid, uidvalidity);
}

asio::awaitable<json::array> MailProxy::queryMailList(std::string mailbox, std::uint64_t start,
                                                      std::uint64_t end, bool use_uid,
                                                      std::optional<std::uint32_t> uidvalidity) {
  auto turn = co_await queue_->acquire();
  mb::imap::selected_view view = co_await select_checked(mailbox, uidvalidity, recent_view);
  json::array records;
  std::string set;
  std::vector<response> headers;
  for (;;) {
    headers.clear();
    const std::uint64_t count = view.exists;
    const std::uint64_t heard = client->changesHeard();
    // Sequence numbers past the folder's end are an error to servers that
    // follow RFC 3501 strictly (Dovecot: "Invalid messageset"), while UIDs
    // that do not exist are not. A window reaching past the end means "up to
    // the end", and one wholly past it holds nothing.
    if (use_uid || start <= count) {
      set = mb::imap::sequence_range(start, use_uid ? end : std::min(end, count));
      headers = co_await client->fetch(set, header_fields, use_uid);
    }
    if (view.synced_now) break;
    // Not believed of an older view: an empty window (it ends the client's
    // copy of the folder), a message without its header (removed since the
    // view was taken), and any answer that came with news of a change made
    // elsewhere (messages added or removed, or flags changed, which a plain
    // FETCH tells in place of a removal): the server may still have served a
    // removed message's header from its cache.
    bool any = false, stale = client->changesHeard() != heard;
    for (const auto& h : headers) {
      const bool has_header = mb::imap::fetch_item_prefix(h, "BODY[HEADER.FIELDS") != nullptr;
      any = any || has_header;
      stale = stale || !has_header || header_gone(h);
    }
    if (any && !stale) break;
    view = co_await select_checked(mailbox, uidvalidity);
  }
  if (headers.empty()) co_return records;

  std::map<std::uint64_t, json::array> flags_by_key;
  std::map<std::uint64_t, std::uint64_t> uid_by_key;
  const auto flag_answers = co_await client->fetch(set, "(FLAGS)", use_uid);
  for (const auto& r : flag_answers) {
    const auto key = window_key(r, use_uid);
    if (!key) continue;  // flags the server volunteered, of a message it did not name by UID
    if (const value* f = mb::imap::fetch_item(r, "FLAGS")) flags_by_key[*key] = mb::imap::flag_array(*f);
    if (use_uid) uid_by_key[*key] = *key;
  }
  if (!use_uid) {
    const auto uid_answers = co_await client->fetch(set, "(UID)", false);
    for (const auto& r : uid_answers) uid_by_key[*r.number] = uid_of(r);
  }
  const std::map<std::uint64_t, json::object> from_start = co_await records_from_message_starts(headers, use_uid);

  for (const auto& h : headers) {
    const std::uint32_t seq = *h.number;
    if (header_gone(h)) {
      // Expunged elsewhere, even as seen from a view synced just now: an
      // empty title for it would stand for a message that no longer exists.
      mb::log::debug("message " + std::to_string(seq) + " of " + mailbox + " left out: the server no longer has it");
      continue;
    }
    std::string failure;
    std::optional<json::object> record;
    const auto key = window_key(h, use_uid);
    try {
      if (!key) throw std::runtime_error("no UID in the answer");
      record = header_record(h);
      if (auto found = from_start.find(*key); record->empty() && found != from_start.end()) record = found->second;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const json::value* date = record ? record->if_contains("date") : nullptr;
    if (record && (date == nullptr || !date->is_string() || date->as_string().empty())) {
      // Each such message asks for the INTERNALDATE of the whole set again;
      // a message without Date is rare.
      auto dates = co_await attempt(client->fetch(set, "(INTERNALDATE)", use_uid));
      if (dates.failure) {
        failure = dates.failure->text();
        record.reset();
      } else if (const auto date_text = internal_date(*dates.value, *key, use_uid)) {
        (*record)["date"] = *date_text;
      } else {
        failure = "no INTERNALDATE for the message";
        record.reset();
      }
    }
    if (record) {
      try {
        complete_record(*record, seq, *key, flags_by_key, uid_by_key);
        records.push_back(std::move(*record));
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    if (!failure.empty())
      mb::log::error("message " + std::to_string(seq) + " of " + mailbox + " skipped: " + failure);
  }
  co_return records;
}

asio::awaitable<std::map<std::uint64_t, json::object>> MailProxy::records_from_message_starts(
    const std::vector<response>& headers, bool use_uid) {
  std::map<std::uint64_t, json::object> records;
  std::string set;
  for (const auto& h : headers) {
    const value* text = mb::imap::fetch_item_prefix(h, "BODY[HEADER.FIELDS");
    const auto key = window_key(h, use_uid);
    if (text == nullptr || text->type == value::kind::nil || !key) continue;
    if (text->text.find(':') != std::string::npos) continue;  // it has a field
    if (!set.empty()) set += ',';
    set += std::to_string(*key);
  }
  if (set.empty()) co_return records;
  // A header longer than this is cut, which costs the fields past the cut.
  for (const auto& r : co_await client->fetch(set, "(UID BODY.PEEK[]<0.65536>)", use_uid)) {
    const value* start = mb::imap::fetch_item_prefix(r, "BODY[]");
    const auto key = window_key(r, use_uid);
    if (start == nullptr || start->type == value::kind::nil || !key) continue;
    records[*key] = record_from_message_start(start->text);
  }
  co_return records;
}

asio::awaitable<std::vector<response>> MailProxy::fetch_whole_messages(const std::string& uid_set) {
  auto fetched = co_await attempt(client->fetch(uid_set, "(UID BODY.PEEK[])", true));
  if (!fetched.failure) co_return std::move(*fetched.value);
  if (fetched.failure->cause() == MailCause::oversized) throw MessageTooLarge(fetched.failure->text());
  fetched.failure->rethrow();
}

asio::awaitable<json::object> MailProxy::queryMailDetail(std::string mailbox, std::uint64_t uuid,
                                                         std::optional<std::uint32_t> uidvalidity) {
  auto turn = co_await queue_->acquire();
  co_await select_checked(mailbox, uidvalidity);
  json::object detail;
  for (const auto& r : co_await fetch_whole_messages(std::to_string(uuid))) {
    const value* body = message_text(r);
    if (body == nullptr) continue;
    json::object record;
    record["UID"] = uid_of(r);
    record["RFC822"] = body->text;
    detail[std::to_string(*r.number)] = std::move(record);
  }
  co_return detail;
}

asio::awaitable<std::map<std::uint64_t, std::string>> MailProxy::queryMailDetails(
    std::string mailbox, std::vector<std::uint64_t> uids, std::optional<std::uint32_t> uidvalidity,
    std::chrono::milliseconds fresh_for) {
  std::map<std::uint64_t, std::string> bodies;
  if (uids.empty()) co_return bodies;
  auto turn = co_await queue_->acquire();
  co_await select_checked(mailbox, uidvalidity, fresh_for);
  std::string set;
  for (const std::uint64_t uid : uids) {
    if (!set.empty()) set += ',';
    set += std::to_string(uid);
  }
  for (const auto& r : co_await fetch_whole_messages(set)) {
    const value* body = message_text(r);
    const value* uid = mb::imap::fetch_item(r, "UID");
    if (body == nullptr || uid == nullptr || uid->type != value::kind::number) continue;
    if (std::find(uids.begin(), uids.end(), uid->number) == uids.end()) continue;
    bodies.emplace(uid->number, body->text);
  }
  co_return bodies;
}

asio::awaitable<void> MailProxy::set_seen(std::string mailbox, std::uint64_t uuid, bool seen,
                                          std::optional<std::uint32_t> uidvalidity) {
  auto turn = co_await queue_->acquire();
  co_await select_checked(mailbox, uidvalidity);
  const std::vector<std::string> flags{"\\Seen"};
  const auto refused = co_await attempt(client->uidStore(std::to_string(uuid), seen ? "+FLAGS.SILENT" : "-FLAGS.SILENT", flags));
  if (!refused) co_return;
  if (!refused->command() || refused->state() == MailState::disconnected) refused->rethrow();
  mb::log::debug("UID STORE refused: " + refused->text());
}

asio::awaitable<void> MailProxy::readMail(std::string mailbox, std::uint64_t uuid,
                                          std::optional<std::uint32_t> uidvalidity) {
  return set_seen(std::move(mailbox), uuid, true, uidvalidity);
}

asio::awaitable<void> MailProxy::unreadMail(std::string mailbox, std::uint64_t uuid,
                                            std::optional<std::uint32_t> uidvalidity) {
  return set_seen(std::move(mailbox), uuid, false, uidvalidity);
}

asio::awaitable<void> MailProxy::addToDrafts(std::string msg) {
  // A boundary parameter folded onto its own line is joined back onto the
  // Content-Type line; nothing else in the text changes.
  static const std::string folded = "\r\n boundary";
  for (auto at = msg.find(folded); at != std::string::npos; at = msg.find(folded, at))
    msg.replace(at, folded.size(), " boundary");
  auto turn = co_await queue_->acquire();
  std::string drafts = "Drafts";
  const auto drafts_selected = co_await attempt(client->ensureSelected(drafts));
  if (drafts_selected.failure) {
    if (!drafts_selected.failure->command()) drafts_selected.failure->rethrow();
    drafts = "&g0l6P3ux-";
    co_await client->ensureSelected(drafts);
  }
  co_await client->append(drafts, std::move(msg));
}

asio::awaitable<void> MailProxy::editFlag(std::uint64_t message_uid, const std::vector<std::string>& flag,
                                          bool add) {
  co_await client->uidStore(std::to_string(message_uid), add ? "+FLAGS.SILENT" : "-FLAGS.SILENT", flag);
}


asio::awaitable<void> MailProxy::delete_selected(std::uint64_t uid) {
  mb::log::debug("移动到已删除");
  const std::vector<std::string> deleted{"\\Deleted"};
  co_await editFlag(uid, deleted, true);
  if (client->offers("UIDPLUS")) {
    // Only this message goes, whatever else another client marked deleted.
    co_await client->uidExpunge(std::to_string(uid));
    co_return;
  }
  mb::log::info("server lacks UIDPLUS: EXPUNGE also removes the folder's other messages marked deleted");
  co_await client->expunge();
}

asio::awaitable<void> MailProxy::deleteMessage(std::string mailbox, std::uint64_t message_uid,
                                               std::optional<std::uint32_t> uidvalidity) {
  auto turn = co_await queue_->acquire();
  co_await select_checked(mailbox, uidvalidity);
  co_await delete_selected(message_uid);
}

asio::awaitable<void> MailProxy::move(const std::string& from, const std::string& to,
                                      std::uint64_t uuid, std::optional<std::uint32_t> uidvalidity) {
  co_await select_checked(from, uidvalidity);
  co_await client->uidCopy(std::to_string(uuid), folder(to));
  // COPY leaves `from` selected, its view as fresh as the SELECT or NOOP
  // just before.
  co_await delete_selected(uuid);
}

asio::awaitable<void> MailProxy::moveToOther(std::string old_box, std::string new_box,
                                             std::uint64_t uuid, std::optional<std::uint32_t> uidvalidity) {
  auto turn = co_await queue_->acquire();
  co_await move(old_box, new_box, uuid, uidvalidity);
}

asio::awaitable<std::string> MailProxy::moveToTrash(std::string mail_box, std::string del_box,
                                                    std::uint64_t uuid,
                                                    std::optional<std::uint32_t> uidvalidity) {
  auto turn = co_await queue_->acquire();
  const auto failed = co_await attempt(move(mail_box, del_box, uuid, uidvalidity));
  if (!failed) co_return "ok";
  if (failed->cause() == MailCause::folder_changed) failed->rethrow();
  co_return failed->text();
}
