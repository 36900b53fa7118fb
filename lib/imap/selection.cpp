/*
 * Tracks which mailbox a SELECT has opened read-write and how many messages it holds. issued()
 * gives each command a ticket, sent() drops the old count, untagged() collects the new one, and
 * answered() joins name and count if the ticket is still current.
 */
#include "imap/selection.h"

#include <array>

#include "text/ascii.h"

namespace mb::imap {

std::string command_verb(const command& cmd) {
  std::string verb;
  if (cmd.chunks.empty()) return verb;
  for (char c : cmd.chunks.front()) {
    if (c == ' ' || c == '\r' || c == '\n') break;
    verb += mb::text::ascii_upper(c);
  }
  return verb;
}

bool changes_selection(const command& cmd) {
  // DELETE and RENAME can take the selected mailbox away (RENAME INBOX
  // empties it); cheaper to select again than to reason about names.
  static constexpr std::array<std::string_view, 7> verbs = {"SELECT", "EXAMINE", "CLOSE", "UNSELECT",
                                                           "DELETE", "RENAME",  "LOGOUT"};
  const std::string verb = command_verb(cmd);
  for (std::string_view v : verbs)
    if (verb == v) return true;
  return false;
}

// Gives nothing unless the command is one chunk with a plain atom or a fully quoted name; SELECT
// "a\"b" yields a"b.
std::optional<std::string> selected_by(const command& cmd) {
  if (cmd.chunks.size() != 1 || command_verb(cmd) != "SELECT") return std::nullopt;
  const std::string_view text = cmd.chunks.front();
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view arg = text.substr(blank + 1);
  if (arg.empty() || arg.front() != '"') {
    if (!is_atom(arg)) return std::nullopt;
    return std::string(arg);
  }
  std::string name;
  for (std::size_t i = 1; i < arg.size(); ++i) {
    if (arg[i] == '\\' && i + 1 < arg.size()) {
      name += arg[++i];
    } else if (arg[i] == '"') {
      // The closing quote must be the last character, so a SELECT with anything after the name is
      // not recognised.
      if (i + 1 != arg.size()) return std::nullopt;
      return name;
    } else {
      name += arg[i];
    }
  }
  return std::nullopt;  // no closing quote
}

std::uint64_t selection_tracker::issued(const command& cmd) {
  if (changes_selection(cmd)) {
    // A new number makes older tickets stale, so a late answer to an earlier SELECT cannot restore
    // its mailbox.
    ++changes_;
    read_write_.reset();
  }
  return changes_;
}

void selection_tracker::sent(const command& cmd) {
  if (changes_selection(cmd)) exists_.reset();
}

void selection_tracker::answered(std::uint64_t ticket, const command& cmd, const response& tagged) {
  // The SELECT's own untagged EXISTS came before this answer, so exists_
  // is the count of the mailbox it opened.
  if (ticket != changes_ || tagged.status != "OK" || !exists_ || tagged.code == "READ-ONLY") return;
  if (auto name = selected_by(cmd)) read_write_ = selected_mailbox{std::move(*name), *exists_};
}

void selection_tracker::untagged(const response& r) {
  if (!r.number) return;
  if (r.name == "EXISTS") {
    exists_ = *r.number;
  } else if (r.name == "EXPUNGE" && exists_ && *exists_ > 0) {
    --*exists_;
  } else {
    return;
  }
  if (read_write_) read_write_->exists = *exists_;
}

void selection_tracker::lost() {
  // Outdates tickets already given out, as issued() does.
  ++changes_;
  exists_.reset();
  read_write_.reset();
}

}  // namespace mb::imap
