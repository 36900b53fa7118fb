#pragma once
// An IMAP session over one greeted connection: the sign-in sequence, the
// capabilities, and the mailbox commands with their answers read into plain
// values. Everything runs on the connection's executor; nothing blocks.
//
// Ownership: the session shares its connection; it installs the connection's
// unsolicited-data hook (logged, never acted upon) and leaves the loss hook
// to its owner. The connection stays open until the server or the network
// ends it, abort() or logout().
//
// Failures are exceptions: command_error for NO, BAD, an oversized answer and
// a loss; std::invalid_argument for a value that cannot go on the wire (CR,
// LF or NUL in a name, a flag that is no atom), in which case nothing is sent;
// std::runtime_error for a sign-in the policy refuses before anything of the
// secret is sent (no_encryption when the reason is a connection without TLS
// whose server offers none: another port of the server may).
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/connection.h"

namespace mb::oauth {
class token_source;
}

namespace mb::imap {

// The sign-in was not attempted because the connection has no TLS and the
// server offers no STARTTLS (or announces LOGINDISABLED): nothing of the
// secret was sent.
class no_encryption : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct list_entry {
  std::vector<std::string> flags;  // e.g. "\HasChildren", as the server wrote them
  std::string delimiter;           // empty for NIL
  std::string name;                // wire form, unchanged
};

// Who signs in, and how.
struct sign_in {
  std::string username;  // ASCII
  std::string password;  // ASCII; never logged, never in a command's label
  // Set: AUTHENTICATE XOAUTH2 with its bearer tokens instead of LOGIN.
  std::shared_ptr<oauth::token_source> access_tokens;
  // LOGIN may go over a connection without TLS (see login_policy.h).
  bool allow_plain_login = false;
  // What ID names the client as; no ID when the name is empty.
  std::string client_name;
  std::string client_version;
};

// The selected folder as ensure_selected left it.
struct selected_view {
  std::uint32_t exists = 0;  // its message count as the server last reported it
  bool synced_now = false;   // this call sent SELECT or NOOP
};

class session {
 public:
  // Takes the capabilities the greeting carried, if any.
  explicit session(std::shared_ptr<connection> conn);

  // The sign-in sequence:
  // 1. the capabilities, from the greeting or by CAPABILITY;
  // 2. on a plain connection whose server lists STARTTLS: STARTTLS, then
  //    CAPABILITY again (those from before TLS are unproven);
  // 3. LOGIN with both values as quoted strings, only where login_policy
  //    allows it; with access tokens, AUTHENTICATE XOAUTH2 instead, only over
  //    TLS and where AUTH=XOAUTH2 is listed, a refused token renewed once;
  // 4. the sign-in's own capability list, when its OK carried one, replaces
  //    the earlier one; then ID when that list offers it (a NO or BAD to ID
  //    is only logged: the server still lets us in).
  boost::asio::awaitable<void> login(const sign_in& who);

  const std::vector<std::string>& capabilities() const { return capabilities_; }
  // Whether the capabilities list `cap`, compared without regard to case.
  bool offers(std::string_view cap) const;
  bool is_tls() const { return conn_->is_tls(); }
  connection& wire() const { return *conn_; }

  // The mailbox commands. Names go out as atoms or quoted strings.
  boost::asio::awaitable<std::vector<list_entry>> list(std::string_view reference, std::string_view pattern);
  // The folder's status record: EXISTS, RECENT, FLAGS, PERMANENTFLAGS,
  // UIDVALIDITY, UIDNEXT, UNSEEN in the order the server sent them, then
  // READ-WRITE (whether the OK said so).
  boost::asio::awaitable<boost::json::object> examine(std::string_view mailbox);
  boost::asio::awaitable<boost::json::object> select(std::string_view mailbox);
  // Makes `mailbox` the selected folder for reading and changing, and gives
  // its message count. When the connection has it selected read-write
  // already, NOOP instead of SELECT: the server brings the folder's view up
  // to date (mail that arrived since shows in the next FETCH, mail removed
  // elsewhere is gone) at a cost that does not grow with the folder, while a
  // SELECT costs the server work for every message in it.
  boost::asio::awaitable<std::uint32_t> ensure_selected(std::string_view mailbox);
  // The same, except that a selected folder whose view was brought up to date
  // (SELECT or NOOP answered) less than `fresh_for` ago is taken as it is,
  // with no command at all: the server answers from that older view, so mail
  // that arrived since does not show yet and mail removed elsewhere may come
  // back without its content. For callers that can tell such an answer and
  // sync then. A zero `fresh_for` always syncs.
  boost::asio::awaitable<selected_view> ensure_selected(std::string_view mailbox,
                                                        std::chrono::milliseconds fresh_for);
  // How many times the server has told of messages added to or removed from
  // the selected folder (EXISTS, EXPUNGE) other than in answer to a command
  // that asks for the count (SELECT, EXAMINE, NOOP, EXPUNGE): mostly news of
  // a change made elsewhere, which a command answered from an older view did
  // not see.
  std::uint64_t changes_heard() const { return *changes_heard_; }
  // The UIDVALIDITY the last SELECT or EXAMINE of `mailbox` in this session
  // reported; none before that, or when the server gave none.
  std::optional<std::uint32_t> uid_validity(std::string_view mailbox) const;
  // `FETCH <set> <items>` (UID FETCH with `uid`); the FETCH responses in the
  // order they came.
  boost::asio::awaitable<std::vector<response>> fetch(std::string_view set, std::string_view items, bool uid);
  // `UID STORE <set> <how> (<flags>)`, e.g. how = "+FLAGS.SILENT".
  boost::asio::awaitable<void> uid_store(std::string_view set, std::string_view how,
                                         const std::vector<std::string>& flags);
  boost::asio::awaitable<void> uid_copy(std::string_view set, std::string_view mailbox);
  boost::asio::awaitable<void> expunge();
  // `UID EXPUNGE <set>` (RFC 4315): only the \Deleted messages of the set.
  // For servers that list UIDPLUS.
  boost::asio::awaitable<void> uid_expunge(std::string_view set);
  // `APPEND <mailbox> () {n}` and the message as a synchronising literal.
  boost::asio::awaitable<void> append(std::string_view mailbox, std::string message);
  // LOGOUT, then our side closes too (the server closes after its answer);
  // resumes once it is answered or the connection is lost. Never throws.
  boost::asio::awaitable<void> logout();

 private:
  enum class expects { nothing, counts, fetch };
  boost::asio::awaitable<command_result> run(command cmd, expects what);
  static void count_changes(const std::vector<response>& untagged, std::uint64_t& heard);
  boost::asio::awaitable<void> ask_capabilities();
  boost::asio::awaitable<command_result> authenticate_xoauth2(const sign_in& who);
  boost::asio::awaitable<command_result> authenticate_xoauth2(const std::string& user, const std::string& token);
  void adopt_sign_in_capabilities(const command_result& signed_in);
  boost::asio::awaitable<void> identify(const sign_in& who);
  boost::asio::awaitable<boost::json::object> open_mailbox(std::string_view verb, std::string_view mailbox);

  std::shared_ptr<connection> conn_;
  std::vector<std::string> capabilities_;
  std::map<std::string, std::uint32_t, std::less<>> uidvalidity_;
  // When the read-write folder's view was last brought up to date: the time
  // its SELECT or NOOP was issued, so never later than the server's sync.
  struct sync_mark {
    std::string mailbox;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<sync_mark> synced_;
  // Shared with the connection's hook for data between commands, which may
  // outlive the session.
  std::shared_ptr<std::uint64_t> changes_heard_ = std::make_shared<std::uint64_t>(0);
};

}  // namespace mb::imap
