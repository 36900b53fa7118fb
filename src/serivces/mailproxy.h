#pragma once
// The mailbox operations of one logged-in connection. Every concurrent
// request of an account shares one MailProxy, so its operations run strictly
// one after another, in call order: all commands of one operation (its SELECT
// to its last command) go on the wire before the first command of the next,
// and every command runs in the folder its own operation selected. An
// operation whose folder the connection has selected read-write already
// sends NOOP where it would send SELECT (IMAP4Client::ensureSelected): the
// same messages in view, without the SELECT's cost in proportion to the
// folder's size. Header windows (queryMailList) may skip even the NOOP.
//
// Operations that name messages by UID take the UIDVALIDITY their caller's
// UIDs belong to (none: not checked); see FolderChanged.
//
// Callers keep the proxy alive (shared_ptr) while an operation of it runs.
// Everything runs on the event-loop thread. Failures are exceptions:
// mb::imap::command_error (server's NO/BAD text, or the loss reason) and
// std::invalid_argument for a folder name holding CR, LF or NUL (never sent),
// besides the two below. A caller that acts on one reads it through
// attempt() as a MailFailure (serivces/mail_failure.h), by its state and
// cause, rather than catching each type.
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "serivces/imap.h"

namespace mb::async {
class turn_queue;
}

// The folder's UIDVALIDITY is no longer the one its stored titles were taken
// under: their UIDs may now name other messages. Thrown after the SELECT,
// before any command that names a UID.
class FolderChanged : public std::runtime_error {
 public:
  FolderChanged(std::string mailbox, std::uint32_t now);
  std::string mailbox;
  std::uint32_t uidvalidity;  // the folder's value now
};

// The message is larger than the IMAP client takes: over its literal bound
// (only that FETCH failed) or over the answer's budget (the connection was
// given up with it). Asking again fails the same way. The text says which.
// Still a command_error (of kind oversized) for code that handles those.
class MessageTooLarge : public mb::imap::command_error {
 public:
  explicit MessageTooLarge(const std::string& text) : command_error(kind::oversized, text) {}
};

class MailProxy {
 public:
  // A null client is a programming fault: std::invalid_argument.
  explicit MailProxy(std::shared_ptr<IMAP4Client> client);
  ~MailProxy();
  MailProxy(const MailProxy&) = delete;
  MailProxy& operator=(const MailProxy&) = delete;

  std::shared_ptr<IMAP4Client> client;

  // How old a folder's view may be for the header windows and the bodies
  // read ahead to be asked of it without a NOOP first. A client copying a
  // folder asks for its next batch as soon as it has stored the last, so
  // nearly every batch would pay for a sync, and Dovecot's NOOP after a fetch
  // walks every message of the folder: at tens of thousands of messages, more
  // than the batch itself. What an older view hides is caught where it
  // matters (see queryMailList and queryMailDetails). Two seconds is far more
  // than a client's loop takes from one batch to the next, and short enough
  // that a later request (the next loop, a refresh) starts from a synced view.
  static constexpr std::chrono::milliseconds recent_view{2000};

  // Folder name -> its EXAMINE record ("EXISTS", ...), in LIST order; folders
  // flagged \HasChildren, and those whose EXAMINE fails, are left out.
  boost::asio::awaitable<boost::json::object> getBoxInfo();

  // Header records of the messages start..end (UIDs, or sequence numbers
  // without use_uid); fetched with PEEK so nothing becomes read. Of a field
  // repeated in a header the last counts; a message that begins with blank
  // lines before its header has its fields read past them. A folder
  // view synced moments ago serves without a NOOP; a window is asked again of
  // an up-to-date view when it came back empty, held a message the server no
  // longer has, or came with the server's news of a change made elsewhere. A
  // message gone even then is left out.
  boost::asio::awaitable<boost::json::array> queryMailList(std::string mailbox, std::uint64_t start,
                                                           std::uint64_t end, bool use_uid = true,
                                                           std::optional<std::uint32_t> uidvalidity = std::nullopt);
  // The same with start and end as decimal texts (std::invalid_argument
  // otherwise).
  boost::asio::awaitable<boost::json::array> queryMailList(std::string mailbox, std::string start,
                                                           std::string end, bool use_uid = true,
                                                           std::optional<std::uint32_t> uidvalidity = std::nullopt);

  // Sequence number (decimal text) -> {"UID": n, "RFC822": whole message};
  // empty when the folder has no such UID, or the server answers NIL for it
  // (removed after the view it answered from). Fetched with PEEK. A message over
  // the client's bound throws MessageTooLarge.
  boost::asio::awaitable<boost::json::object> queryMailDetail(std::string mailbox,
                                                              std::uint64_t uuid,
                                                              std::optional<std::uint32_t> uidvalidity = std::nullopt);

  // The whole messages of several UIDs of one folder in one UID FETCH: UID ->
  // message text; a UID the folder lacks has no entry, nor one the server
  // answers NIL for (removed after the view it answered from). Fetched with
  // PEEK. A message over the client's bound throws MessageTooLarge for them
  // all; callers that must tell which one ask for each alone. `fresh_for`:
  // a view of the folder synced less than that long ago is asked without a
  // NOOP first (see IMAP4Client::ensureSelected), for callers to whom a
  // message missing from the answer costs only a later ask.
  boost::asio::awaitable<std::map<std::uint64_t, std::string>> queryMailDetails(
      std::string mailbox, std::vector<std::uint64_t> uids, std::optional<std::uint32_t> uidvalidity = std::nullopt,
      std::chrono::milliseconds fresh_for = std::chrono::milliseconds(0));

  // Complete once the STORE is answered. A NO to the STORE changes nothing
  // for the caller; a connection lost before its answer fails the operation,
  // so that nobody records a flag change the server may never have seen.
  boost::asio::awaitable<void> readMail(std::string mailbox, std::uint64_t uuid,
                                        std::optional<std::uint32_t> uidvalidity = std::nullopt);
  boost::asio::awaitable<void> unreadMail(std::string mailbox, std::uint64_t uuid,
                                          std::optional<std::uint32_t> uidvalidity = std::nullopt);

  // `msg` is the rendered message (CRLF line ends). Appended to "Drafts", or
  // to "&g0l6P3ux-" when Drafts cannot be selected.
  boost::asio::awaitable<void> addToDrafts(std::string msg);

  // "ok", or the text of the first failure; never throws.
  // A changed folder (FolderChanged) is thrown rather than told as a text.
  boost::asio::awaitable<std::string> moveToTrash(std::string mail_box, std::string del_box,
                                                  std::uint64_t uuid,
                                                  std::optional<std::uint32_t> uidvalidity = std::nullopt);
  boost::asio::awaitable<void> moveToOther(std::string old_box, std::string new_box,
                                           std::uint64_t uuid,
                                           std::optional<std::uint32_t> uidvalidity = std::nullopt);
  // Flags \Deleted and expunges it: UID EXPUNGE of its UID alone where the
  // server lists UIDPLUS (RFC 4315); elsewhere a plain EXPUNGE, which also
  // removes every other \Deleted message of the folder (logged).
  boost::asio::awaitable<void> deleteMessage(std::string mailbox, std::uint64_t message_uid,
                                             std::optional<std::uint32_t> uidvalidity = std::nullopt);
 private:
  boost::asio::awaitable<void> set_seen(std::string mailbox, std::uint64_t uuid, bool seen,
                                        std::optional<std::uint32_t> uidvalidity);
  boost::asio::awaitable<void> move(const std::string& from, const std::string& to,
                                    std::uint64_t uuid, std::optional<std::uint32_t> uidvalidity);
  // EXAMINE of a folder as LIST named it (std::invalid_argument, nothing
  // sent, for a name holding CR, LF or NUL).
  boost::asio::awaitable<boost::json::object> examine_listed(std::string name);
  // Selects `mailbox` (SELECT or NOOP; neither when it is selected with a
  // view synced less than `fresh_for` ago); then, when `uidvalidity` is given
  // and the server reports another, throws FolderChanged.
  boost::asio::awaitable<mb::imap::selected_view> select_checked(
      const std::string& mailbox, std::optional<std::uint32_t> uidvalidity,
      std::chrono::milliseconds fresh_for = std::chrono::milliseconds(0));
  // `UID FETCH <uid_set> (UID BODY.PEEK[])`; an answer over the client's
  // bound throws MessageTooLarge.
  boost::asio::awaitable<std::vector<mb::imap::response>> fetch_whole_messages(const std::string& uid_set);
  // For the messages of a header window whose header the server found empty
  // (`headers`: the window's answers): the window's fields read from the
  // first 64 KiB of each message past blank lines before its header, by
  // window key (UID, or sequence number without use_uid). One FETCH, none
  // when every header has a field.
  boost::asio::awaitable<std::map<std::uint64_t, boost::json::object>> records_from_message_starts(
      const std::vector<mb::imap::response>& headers, bool use_uid);
  // Flags \Deleted and expunges (as deleteMessage) in the folder selected now.
  boost::asio::awaitable<void> delete_selected(std::uint64_t uid);
  // UID STORE +FLAGS.SILENT (add) or -FLAGS.SILENT of `flag` in the folder
  // selected now, within the turn of the operation that calls it.
  boost::asio::awaitable<void> editFlag(std::uint64_t message_uid, const std::vector<std::string>& flag,
                                        bool add = true);

  // Whole operations take turns in call order.
  std::unique_ptr<mb::async::turn_queue> queue_;
};
