/*
 * Turns mailbox operations into IMAP command text, awaits the answer and reads its untagged
 * responses into plain values. Commands pass through run(), which also counts and logs what the
 * server volunteers; logout() alone talks to the connection directly. login() comes first, since
 * it settles the capability list that its own later steps depend on. open_mailbox() and
 * ensure_selected() share the time of the last sync, which helps decide whether a folder needs a
 * SELECT, a NOOP or no command at all.
 */
#include "imap/session.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <stdexcept>

#include "imap/flags.h"
#include "imap/format.h"
#include "imap/login_policy.h"
#include "log/log.h"
#include "oauth/requests.h"
#include "oauth/token_source.h"
#include "text/ascii.h"

namespace mb::imap {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// A size above 1 means something already follows the opening parenthesis, so a space is due: two
// flags give "(\Seen \Flagged)", an empty list gives "()".
std::string flags_text(const value& list) {
  std::string s = "(";
  for (const auto& f : list.items) s += (s.size() > 1 ? " " : "") + f.text;
  return s + ")";
}

// Data the server volunteers outside what the command asked for: logged,
// never acted upon.
void log_unsolicited(const std::vector<response>& untagged, bool counts_expected, bool fetch_expected) {
  // Both start as "null" so that a line with just one of the counts still names the other:
  // "{exists: 5, recent: null}". A repeated EXISTS overwrites the earlier one, whereas flag
  // changes are strung together: "3: (\Seen), 7: ()".
  std::string exists = "null", recent = "null", flags;
  bool counts = false;
  for (const auto& r : untagged) {
    if (!r.number) continue;
    if (!counts_expected && (r.name == "EXISTS" || r.name == "RECENT")) {
      (r.name == "EXISTS" ? exists : recent) = std::to_string(*r.number);
      counts = true;
    } else if (!fetch_expected && r.name == "FETCH") {
      // A FETCH without a FLAGS item yields a null pointer here and adds nothing to the log line.
      if (const value* f = fetch_item(r, "FLAGS"))
        flags += (flags.empty() ? "" : ", ") + std::to_string(*r.number) + ": " + flags_text(*f);
    }
  }
  if (counts) log::debug("new messages {exists: " + exists + ", recent: " + recent + "}");
  if (!flags.empty()) log::debug("flags changed: {" + flags + "}");
}

std::vector<std::string> texts_of(const std::vector<value>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(v.text);
  return out;
}

// Set "4:6", how "+FLAGS" and two flags give "UID STORE 4:6 +FLAGS (\Seen \Flagged)". An empty
// vector gives "()", which with a plain FLAGS clears the flags. A bad flag throws while the text
// is still being built, before there is a command to send.
command store_command(std::string_view set, std::string_view how, const std::vector<std::string>& flags) {
  std::string list;
  for (const auto& f : flags) {
    // Flags are atoms ("\Seen"); anything else would break the command.
    if (f.empty() || f.find_first_of(" ()\"{\r\n") != std::string::npos || f.find('\0') != std::string::npos)
      throw std::invalid_argument("not a flag: " + f);
    list += (list.empty() ? "" : " ") + f;
  }
  return make_command("UID STORE " + std::string(set) + " " + std::string(how) + " (" + list + ")");
}

}  // namespace

session::session(std::shared_ptr<connection> conn) : conn_(std::move(conn)) {
  // The hook holds its own reference to the counter instead of `this`, so it stays valid after the
  // session is destroyed. What arrives here answers no command, hence neither counts nor FETCH are
  // expected.
  conn_->set_unsolicited_handler([heard = changes_heard_](const response& r) {
    count_changes({r}, *heard);
    log_unsolicited({r}, false, false);
  });
  const response& greeting = conn_->greeting();
  // Without this code in the greeting the list stays empty, which is what makes login() ask for
  // it.
  if (greeting.code == "CAPABILITY") capabilities_ = texts_of(greeting.code_args);
}

// `what` names the untagged data that is the command's own answer. With counts, EXISTS and EXPUNGE
// are neither counted as changes nor logged; with fetch, FETCH responses stay out of the log but
// an EXISTS among them is still counted.
asio::awaitable<command_result> session::run(command cmd, expects what) {
  auto result = co_await conn_->execute(std::move(cmd));
  if (what != expects::counts) count_changes(result.untagged, *changes_heard_);
  log_unsolicited(result.untagged, what == expects::counts, what == expects::fetch);
  co_return result;
}

// Adds one per response whatever its number: two EXPUNGE and one EXISTS raise `heard` by 3. The
// total is good for telling that something changed between two readings, not for working out a
// message count.
void session::count_changes(const std::vector<response>& untagged, std::uint64_t& heard) {
  for (const auto& r : untagged)
    if (r.number && (r.name == "EXISTS" || r.name == "EXPUNGE")) ++heard;
}

bool session::offers(std::string_view cap) const {
  return std::any_of(capabilities_.begin(), capabilities_.end(),
                     [&](const std::string& c) { return text::ascii_iequals(c, cap); });
}

// --- sign-in -------------------------------------------------------------------

asio::awaitable<void> session::ask_capabilities() {
  // The old list is cleared after the answer is in, so a command that throws leaves it as it was.
  // Several CAPABILITY responses add up to one list.
  auto result = co_await run(make_command("CAPABILITY"), expects::nothing);
  capabilities_.clear();
  for (const auto& r : result.untagged)
    if (r.name == "CAPABILITY")
      for (const auto& cap : r.data) capabilities_.push_back(cap.text);
}

asio::awaitable<void> session::login(const sign_in& who) {
  if (capabilities_.empty()) co_await ask_capabilities();
  // A refused STARTTLS throws out of login() here, before a password or token has been put into a
  // command.
  if (!conn_->is_tls() && offers("STARTTLS")) {
    auto starttls = make_command("STARTTLS");
    starttls.starts_tls = true;
    co_await run(std::move(starttls), expects::nothing);
    co_await ask_capabilities();
  }
  if (who.access_tokens) {
    // This branch does not consult login_refusal(): authenticate_xoauth2() makes its own, stricter
    // TLS check.
    adopt_sign_in_capabilities(co_await authenticate_xoauth2(who));
  } else {
    // Decided on the capabilities after TLS: those from before it are unproven.
    if (auto refusal = login_refusal(conn_->is_tls(), offers("LOGINDISABLED"), who.allow_plain_login)) {
      if (!conn_->is_tls()) throw no_encryption(*refusal);
      throw std::runtime_error(*refusal);
    }
    auto cmd = make_command("LOGIN " + quote(who.username) + " " + quote(who.password));
    // The command text holds the real password, so the label is set to a masked form before the
    // command is moved into run().
    cmd.label = "LOGIN " + quote(who.username) + " ***";
    adopt_sign_in_capabilities(co_await run(std::move(cmd), expects::nothing));
  }
  if (!who.client_name.empty() && offers("ID")) co_await identify(who);
}

asio::awaitable<command_result> session::authenticate_xoauth2(const sign_in& who) {
  // A bearer token opens the mailbox as a password does, and for longer
  // than one session: never without TLS, whatever plain login allows.
  if (!conn_->is_tls()) throw no_encryption("the IMAP server offers no TLS: an OAuth token is not sent in the clear");
  if (!offers("AUTH=XOAUTH2")) throw std::runtime_error("the IMAP server does not offer OAuth sign-in (AUTH=XOAUTH2)");
  try {
    // The co_await stays inside the try block so that a refusal is caught here and not by the
    // caller.
    co_return co_await authenticate_xoauth2(who.username, co_await who.access_tokens->current(conn_->host()));
  } catch (const command_error& e) {
    // A token the provider revoked or expired early: one new one, once.
    if (e.why() != command_error::kind::no) throw;
    log::info("IMAP refused the access token of " + who.username + "; renewing it");
  }
  // Reached after a NO alone; BAD or a loss has been rethrown. The retry stands after the handler
  // because co_await is not allowed inside a catch block, and outside the try so that a second
  // refusal goes to the caller.
  co_return co_await authenticate_xoauth2(who.username, co_await who.access_tokens->renewed(conn_->host()));
}

// SASL-IR is the extension that lets the first response travel on the AUTHENTICATE line itself, so
// its presence is handed to the command builder.
asio::awaitable<command_result> session::authenticate_xoauth2(const std::string& user, const std::string& token) {
  co_return co_await run(
      make_authenticate_command("XOAUTH2", oauth::xoauth2_initial_response(user, token), offers("SASL-IR")),
      expects::nothing);
}

void session::adopt_sign_in_capabilities(const command_result& signed_in) {
  // Servers may list more once the user is known; without that list the one
  // from before the sign-in still holds.
  if (signed_in.tagged.code != "CAPABILITY") return;
  capabilities_ = texts_of(signed_in.tagged.code_args);
}

asio::awaitable<void> session::identify(const sign_in& who) {
  // Some large providers refuse SELECT ("Unsafe Login") to clients that never
  // say who they are. The answer carries nothing we use, and a server that
  // rejects ID still lets us in; only a lost connection ends the sign-in.
  std::string refusal;
  // NO and BAD end here. A client name that cannot be quoted throws std::invalid_argument, which
  // this handler does not catch, so that does end the sign-in.
  try {
    co_await run(make_command("ID (\"name\" " + quote(who.client_name) + " \"version\" " +
                              quote(who.client_version) + ")"),
                 expects::nothing);
  } catch (const command_error& e) {
    if (e.why() == command_error::kind::lost) throw;
    refusal = e.what();
  }
  if (!refusal.empty()) log::debug("ID refused: " + refusal);
}

// --- mailbox commands ----------------------------------------------------------

asio::awaitable<std::vector<list_entry>> session::list(std::string_view reference, std::string_view pattern) {
  auto result = co_await run(make_command("LIST " + quote(reference) + " " + quote(pattern)), expects::nothing);
  std::vector<list_entry> out;
  for (const auto& r : result.untagged) {
    // An entry is read by position: flag list, delimiter, name. One that is too short or does not
    // start with a list is skipped, so the indexing below stays in range and the other entries
    // still come through.
    if (r.name != "LIST" || r.data.size() < 3 || r.data[0].type != value::kind::list) continue;
    list_entry e;
    e.flags = texts_of(r.data[0].items);
    e.delimiter = r.data[1].text;
    e.name = r.data[2].text;
    out.push_back(std::move(e));
  }
  co_return out;
}

// `verb` and `mailbox` are views that are read again after the answer, so their text must outlive
// the awaited operation. examine() and select() merely pass the awaitable on and carry the same
// condition.
asio::awaitable<json::object> session::open_mailbox(std::string_view verb, std::string_view mailbox) {
  // Taken before sending, so the view's age is never understated: issued at 0 s and answered at 2
  // s, a view with 5 s of freshness expires at 5 s, not at 7 s.
  const auto issued = std::chrono::steady_clock::now();
  // Whatever the outcome, the selection is another one from here on.
  synced_.reset();
  auto result = co_await run(make_command(std::string(verb) + " " + astring(mailbox)), expects::counts);
  // EXAMINE leaves no mark. A SELECT answered read-only does, but ensure_selected() looks at the
  // connection's read-write selection first, so the mark alone is not enough to skip a command.
  if (verb == "SELECT") synced_ = sync_mark{std::string(mailbox), issued};
  json::object info;
  for (const auto& r : result.untagged) {
    if (r.number && (r.name == "EXISTS" || r.name == "RECENT")) {
      info[r.name] = *r.number;
    } else if (r.name == "FLAGS" && !r.data.empty()) {
      info["FLAGS"] = flag_array(r.data[0]);
    } else if (r.status == "OK" && !r.code.empty()) {
      // Codes with a numeric argument are stored under their own name, so "* OK [UIDNEXT 4392]"
      // becomes UIDNEXT: 4392.
      if (r.code == "PERMANENTFLAGS" && !r.code_args.empty())
        info["PERMANENTFLAGS"] = flag_array(r.code_args[0]);
      else if (!r.code_args.empty() && r.code_args[0].type == value::kind::number)
        info[r.code] = r.code_args[0].number;  // UIDVALIDITY, UIDNEXT, UNSEEN
    }
  }
  info["READ-WRITE"] = result.tagged.code == "READ-WRITE";
  // UIDVALIDITY is a 32-bit value in IMAP; 4294967296 would be cut to 0, so it counts as absent.
  // An absent value erases what an earlier open stored, while a failed open throws before this
  // point and leaves the entry alone.
  const json::value* validity = info.if_contains("UIDVALIDITY");
  if (validity != nullptr && validity->is_number() && validity->to_number<std::uint64_t>() <= UINT32_MAX)
    uidvalidity_[std::string(mailbox)] = validity->to_number<std::uint32_t>();
  else
    uidvalidity_.erase(std::string(mailbox));
  co_return info;
}

asio::awaitable<json::object> session::examine(std::string_view mailbox) { return open_mailbox("EXAMINE", mailbox); }

asio::awaitable<json::object> session::select(std::string_view mailbox) { return open_mailbox("SELECT", mailbox); }

asio::awaitable<std::uint32_t> session::ensure_selected(std::string_view mailbox) {
  // An age is never below zero on a steady clock, so zero freshness always leads to a NOOP or a
  // SELECT.
  co_return (co_await ensure_selected(mailbox, std::chrono::milliseconds(0))).exists;
}

asio::awaitable<selected_view> session::ensure_selected(std::string_view mailbox,
                                                        std::chrono::milliseconds fresh_for) {
  const auto& selected = conn_->selected();
  if (selected && selected->name == mailbox) {
    // The comparison below is strict: with 5000 ms allowed, a mark 3000 ms old sends nothing, one
    // exactly 5000 ms old sends a NOOP.
    const auto now = std::chrono::steady_clock::now();
    if (synced_ && synced_->mailbox == mailbox && now - synced_->at < fresh_for)
      co_return selected_view{selected->exists, false};
    // The selection is looked up again after this wait, because other commands may change it
    // meanwhile. If it is no longer this mailbox, control falls through to the SELECT.
    co_await run(make_command("NOOP"), expects::counts);
    // A NOOP cannot deselect; the count now includes what it reported.
    if (const auto& after = conn_->selected(); after && after->name == mailbox) {
      synced_ = sync_mark{std::string(mailbox), now};
      co_return selected_view{after->exists, true};
    }
  }
  const json::object status = co_await open_mailbox("SELECT", mailbox);
  const json::value* exists = status.if_contains("EXISTS");
  // An answer without EXISTS is reported as 0 messages.
  co_return selected_view{exists != nullptr && exists->is_number() ? exists->to_number<std::uint32_t>() : 0, true};
}

std::optional<std::uint32_t> session::uid_validity(std::string_view mailbox) const {
  const auto it = uidvalidity_.find(mailbox);
  if (it == uidvalidity_.end()) return std::nullopt;
  return it->second;
}

// Filtering is by name and number alone, so a FETCH the server volunteers meanwhile, such as a
// flag change, is returned along with those asked for.
asio::awaitable<std::vector<response>> session::fetch(std::string_view set, std::string_view items, bool uid) {
  auto result = co_await run(
      make_command(std::string(uid ? "UID FETCH " : "FETCH ") + std::string(set) + " " + std::string(items)),
      expects::fetch);
  std::vector<response> out;
  for (auto& r : result.untagged)
    if (r.name == "FETCH" && r.number) out.push_back(std::move(r));
  co_return out;
}

asio::awaitable<void> session::uid_store(std::string_view set, std::string_view how,
                                         const std::vector<std::string>& flags) {
  // A STORE without .SILENT is answered with FETCH responses carrying the new flags; they are
  // expected here and not logged as news.
  co_await run(store_command(set, how, flags), expects::fetch);
}

asio::awaitable<void> session::uid_copy(std::string_view set, std::string_view mailbox) {
  // Copying into the selected folder can bring an EXISTS, which counts as a change heard.
  co_await run(make_command("UID COPY " + std::string(set) + " " + astring(mailbox)), expects::nothing);
}

// The EXPUNGE responses report this command's own removals, so they must not raise
// changes_heard().
asio::awaitable<void> session::expunge() { co_await run(make_command("EXPUNGE"), expects::counts); }

asio::awaitable<void> session::uid_expunge(std::string_view set) {
  co_await run(make_command("UID EXPUNGE " + std::string(set)), expects::counts);
}

asio::awaitable<void> session::append(std::string_view mailbox, std::string message) {
  co_await run(make_literal_command("APPEND " + astring(mailbox) + " ()", std::move(message)), expects::nothing);
}

asio::awaitable<void> session::logout() {
  // The local reference keeps the connection alive across the wait even if the session is
  // destroyed meanwhile; nothing after it touches a member. run() would, which is why it is
  // bypassed.
  auto conn = conn_;
  try {
    co_await conn->execute(make_command("LOGOUT"));
  } catch (const std::exception&) {
    // Refused or lost: either way the session is over.
  }
  conn->abort("logged out");
}

}  // namespace mb::imap
