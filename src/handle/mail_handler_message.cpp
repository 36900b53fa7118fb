/*
 * Handles requests about one stored message: reading its content, loading its attachments,
 * changing its flags, deleting it and moving it. The handlers look up the title row first, then
 * give the server its folder, UID and UIDVALIDITY, and change the store only after the server has
 * succeeded, so a failed command leaves the row as it was. Opening a message also marks it read,
 * in a detached coroutine that the reply does not wait for.
 */
#include "handle/mail_handler_message.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include "db/dao.h"
#include "db/title_lookup.h"
#include "handle/mail_handler_sync.h"
#include "json/writer.h"
#include "log/log.h"
#include "serivces/account_manager.h"
#include "serivces/mail_sync.h"
#include "serivces/mailproxy.h"
#include "serivces/parse_body.h"
#include "serivces/parse_email.h"
#include "serivces/part_failure_log.h"
#include "serivces/sync_state.h"
#include "serivces/util.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view seen = "\\Seen";
constexpr std::string_view unseen = "\\Unseen";  // local marker, never sent to the server

// The title's flag list; a missing, empty or null tag is an empty list. A tag
// that is not JSON fails.
json::array tag_list(const json::object& title) {
  const json::value* tag = title.if_contains("tag");
  if (tag == nullptr || !tag->is_string() || tag->as_string().empty()) return {};
  json::value parsed = json::parse(std::string_view(tag->as_string()));
  // Valid JSON that is not an array, such as an object, counts as an empty list too.
  return parsed.is_array() ? std::move(parsed.as_array()) : json::array();
}

// Compares exactly, case included, and passes over elements that are not strings.
bool holds(const json::array& tags, std::string_view flag) {
  return std::any_of(tags.begin(), tags.end(), [&](const json::value& v) { return v.is_string() && v.as_string() == flag; });
}

void drop(json::array& tags, std::string_view flag) {
  for (auto at = tags.begin(); at != tags.end();) {
    // Every copy of the flag goes. erase() returns the position after the removed element, so only
    // the other branch steps forward.
    if (at->is_string() && at->as_string() == flag)
      at = tags.erase(at);
    else
      ++at;
  }
}

// Appends `add`, removes `remove`, and writes the list back into `tag`.
void retag(json::object& title, json::array tags, std::string_view add, std::string_view remove) {
  // With \Seen to add and \Unseen to remove, a list of \Flagged and \Unseen becomes \Flagged and
  // \Seen. No check is made for a copy of `add` already there; marking as read comes here only
  // when \Seen is absent.
  drop(tags, remove);
  tags.emplace_back(add);
  title["tag"] = mb::json::dumps(tags, mb::json::form::ascii);
}

std::string text_of(const json::object& record, std::string_view key) {
  return std::string(record.at(key).as_string());
}

// Marks the title's message read on the server, then in its stored tag;
// nothing when the tag has \Seen already.
asio::awaitable<void> mark_read(json::object title, std::shared_ptr<MailProxy> proxy, MailDao& dao) {
  json::array tags = tag_list(title);
  if (holds(tags, seen)) co_return;
  // Tested after the tag, so a title already read needs no connection.
  if (!proxy) throw std::runtime_error("offline: no connection to the mail server");
  const std::string mail_box = text_of(title, "mail_box");
  // The UIDVALIDITY comes from the store here, not from folder_validity as in the handlers: this
  // is a free coroutine that has only the dao.
  const auto validity = co_await dao.query_uidvalidity(title.at("mail_uid_id").to_number<int64_t>(), mail_box);
  // If this throws, the stored tag still lacks \Seen, and the next online opening of the message
  // tries again.
  co_await proxy->readMail(mail_box, mail_sync::uid_of(title), validity);
  retag(title, std::move(tags), seen, unseen);
  co_await dao.update_title(title);
}

}  // namespace

// Runs on after the handler that spawned it has replied, hence the title by value and a shared_ptr
// to the proxy. `dao` is only a reference and must outlive the coroutine.
asio::awaitable<void> setRead(json::object title, std::shared_ptr<MailProxy> proxy, MailDao& dao) {
  // The reply has gone: a failure is only logged.
  if (const auto failed = co_await attempt(mark_read(std::move(title), std::move(proxy), dao)))
    mb::log::error("设置已读" + errmsg_text(failed->text()));
}

asio::awaitable<ResultFormatter> GetMailContent::task() {
  // Read once, before the first wait: the whole request acts on this one state.
  const bool online = sync_state->online;
  const std::string title_id = getArg("title_id").str();
  json::object title = co_await find_title(*mail_dao, json::value(title_id));
  const int64_t id = title.at("id").to_number<int64_t>();

  // A body batch fetching this very title finishes first; its record is then
  // served from the store rather than stored a second time.
  auto turn = co_await sync_state->body_locks.lock(id);
  // Must come after the lock. Of two requests for the same title, the second waits until the first
  // has stored the content, then finds it here and does not fetch again.
  json::array contents = co_await mail_dao->query_content(where("title_id", json::value(title_id)));
  const auto executor = co_await asio::this_coro::executor;
  if (!contents.empty()) {
    // Offline, the content is still served, but the message is not marked read.
    if (online) asio::co_spawn(executor, setRead(std::move(title), mail_proxy, *mail_dao), asio::detached);
    co_return ResultFormatter(3, "本地有", std::move(contents.front()));
  }
  if (!online) co_return ResultFormatter(0, "请联网获取详情");

  mb::log::debug("uuid" + std::to_string(mail_sync::uid_of(title)) + "获取详情");
  const auto validity = co_await folder_validity(text_of(title, "mail_box"));
  // The failure is caught as a value so that its cause can be looked at before it is thrown on.
  auto fetched = co_await attempt(mail_sync::fetch_content(require_proxy(), title, json::value(title_id), validity));
  if (fetched.failure) {
    // Body batches need not try it again either.
    if (fetched.failure->cause() == MailCause::rejected) sync_state->mark_rejected(id);
    fetched.failure->rethrow();
  }
  // Reached only on success, as rethrow() leaves the coroutine. The optional inside may still be
  // empty, which is answered with status 0 and stores nothing.
  std::optional<json::object>& content = *fetched.value;
  if (!content) co_return ResultFormatter(0, "未能从邮件服务商处获取详情");
  // Stored while `turn` still holds the lock, so whoever waits for this title sees the record.
  co_await mail_dao->add_content(*content);
  asio::co_spawn(executor, setRead(std::move(title), mail_proxy, *mail_dao), asio::detached);
  co_return ResultFormatter(3, "服务器上取得", std::move(*content));
}

asio::awaitable<ResultFormatter> LoadAtth::task() {
  const std::string title_id = getArg("title_id").str();
  const std::string account_name = getArg("mail_account_name").str();
  const json::object title = co_await find_title(*mail_dao, json::value(title_id));
  json::array contents = co_await mail_dao->query_content(where("title_id", json::value(title_id)));
  // The row must exist already: its id is the target of the update below, and its fields make up
  // the reply.
  if (contents.empty()) throw std::runtime_error("no stored content for title_id " + title_id);
  json::object content = std::move(contents.front().as_object());

  const std::string mail_box = text_of(title, "mail_box");
  const auto validity = co_await folder_validity(mail_box);
  const json::object detail = co_await require_proxy().queryMailDetail(mail_box, mail_sync::uid_of(title), validity);
  if (detail.empty()) co_return ResultFormatter(0, "未能从邮件服务商处获取详情");
  // The check above makes begin() valid. `raw` refers into `detail`, which has to stay alive until
  // parsing is done.
  const json::string& raw = detail.begin()->value().as_object().at("RFC822").as_string();
  json::object body;
  {
    // The inner block ends the failure scope and frees the parsed message before the database is
    // awaited.
    const part_failure_scope failures_name("title " + title_id);
    auto message = parse_email::build_message(std::string_view(raw));
    body = parse_email::parse_msg_body(message.get(), true, true);
  }

  json::value attachments = body["attachments"];
  json::array values;
  // Serialized before `attachments` is moved into the reply further down.
  values.emplace_back(mb::json::dumps(attachments, mb::json::form::envelope));
  values.push_back(content.at("id"));
  co_await mail_dao->excute_sql("update mail_content set attachments = ? where id = ?", std::move(values));

  content["attachments"] = std::move(attachments);
  // These header fields go into the reply only; the update above writes nothing but the
  // attachments column.
  for (const char* key : {"from", "to", "subject", "date", "cc", "bcc"}) content[key] = title.at(key);
  content["mail_box_cn"] = GetMailboxCnByEn(text_of(title, "mail_box"));
  content["mail_account_name"] = account_name;
  co_return ResultFormatter(1, "", std::move(content));
}

asio::awaitable<ResultFormatter> TagMail::task() {
  const std::string title_id = getArg("title_id").str();
  const std::string op = getArg("op").str();
  json::object title = co_await find_title(*mail_dao, json::value(title_id));
  json::array tags = tag_list(title);
  const std::string mail_box = text_of(title, "mail_box");
  const std::uint64_t uid = mail_sync::uid_of(title);
  // UIDs stored under another UIDVALIDITY than the folder's now name other
  // messages: the operations check it before any command names the UID.
  const auto validity = op == "dellocal" ? std::nullopt : co_await folder_validity(mail_box);

  std::string result;
  if (op == "seen" || op == "unseen") {
    const bool to_seen = op == "seen";
    // Already in the wanted state: no command is sent and nothing is written. An empty tag list
    // counts as unseen, so "unseen" on it answers "is unseen".
    if (holds(tags, seen) == to_seen) {
      result = to_seen ? "is seen" : "is unseen";
    } else {
      if (to_seen)
        co_await require_proxy().readMail(mail_box, uid, validity);
      else
        co_await require_proxy().unreadMail(mail_box, uid, validity);
      retag(title, std::move(tags), to_seen ? seen : unseen, to_seen ? unseen : seen);
      co_await mail_dao->update_title(title);
      result = to_seen ? "set seen success" : "set unseen success";
    }
  } else if (op == "trash") {
    // The trash folder is found by its display name among the stored folder records, and its
    // server name is taken from there. An account without such a record gets status 0 before any
    // command is sent.
    Conditions trash_folder;
    trash_folder.emplace_back("account_id", account->id);
    trash_folder.emplace_back("mail_box_cn", json::value("已删除"));
    const json::array boxes = co_await mail_dao->query_box(std::move(trash_folder));
    if (boxes.empty()) co_return ResultFormatter(0, "找不到已删除文件夹");
    const std::string trash = text_of(boxes.front().as_object(), "mail_box_en");
    const std::string outcome = co_await require_proxy().moveToTrash(mail_box, trash, uid, validity);
    // Any outcome but "ok" becomes the reply's message, and the title stays stored.
    if (outcome != "ok") co_return ResultFormatter(0, outcome);
    // Changes the reply only, since the row is deleted next: a UID is valid within one folder, and
    // the stored one belonged to the old folder.
    title["mail_box"] = trash;
    co_await mail_dao->del_title(title.at("id"));
    result = "trash success";
  } else if (op == "del" || op == "dellocal") {
    // For "del" the server goes first; if it fails, the row is kept and the request can be
    // repeated.
    if (op == "del") co_await require_proxy().deleteMessage(mail_box, uid, validity);
    co_await mail_dao->del_title(title.at("id"));
    result = "del success";
  } else {
    co_return ResultFormatter(0, "未知命令");
  }
  co_return ResultFormatter(1, result, std::move(title));
}

asio::awaitable<ResultFormatter> MoveMail::task() {
  const std::string title_id = getArg("title_id").str();
  const json::object title = co_await find_title(*mail_dao, json::value(title_id));
  const std::string to_box = getArg("to_box").str();
  const std::string mail_box = text_of(title, "mail_box");
  // Answered before the server is contacted.
  if (mail_box == to_box) co_return ResultFormatter(0, "目标文件夹与当前文件夹一致");

  // A failure goes to the frame: logged, and status 0 with its reason.
  const auto validity = co_await folder_validity(mail_box);
  co_await require_proxy().moveToOther(mail_box, to_box, mail_sync::uid_of(title), validity);
  // The row is removed rather than pointed at `to_box`, because its UID does not carry over to
  // another folder.
  co_await mail_dao->del_title(title.at("id"));
  co_return ResultFormatter(2);
}
