#pragma once
// Which mailbox a connection has selected read-write, followed from the
// commands it issues and the answers it reads. No I/O here: the connection
// feeds it, in wire order.
//
// The state is what a command queued now will find on the server. A command
// that can change the selection (SELECT, EXAMINE, CLOSE, UNSELECT, DELETE,
// RENAME, LOGOUT) makes it unknown from the moment it is queued; only a
// SELECT answered OK, with no such command queued after it, makes a mailbox
// known again. EXAMINE and a SELECT answered [READ-ONLY] leave it unknown, as
// do a failed SELECT (the server then has nothing selected) and a loss.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imap/format.h"
#include "imap/response.h"

namespace mb::imap {

struct selected_mailbox {
  std::string name;     // as the mailbox argument reads, quoting undone
  std::uint32_t exists; // message count as the server last reported it
};

// The verb of a command, in upper case ("UID FETCH" gives "UID").
std::string command_verb(const command& cmd);
// Whether `cmd` can change what is selected.
bool changes_selection(const command& cmd);
// The mailbox a SELECT command opens, read back from its text (an atom or a
// quoted string); nothing for other commands, or a name sent as a literal.
std::optional<std::string> selected_by(const command& cmd);

class selection_tracker {
 public:
  // Before `cmd` is queued; the ticket goes back with its answer.
  std::uint64_t issued(const command& cmd);
  // As `cmd` goes on the wire: untagged data from here on is its own.
  void sent(const command& cmd);
  // The tagged answer of a command issued with `ticket`.
  void answered(std::uint64_t ticket, const command& cmd, const response& tagged);
  // Every untagged response, in wire order: EXISTS and EXPUNGE keep the
  // message count current.
  void untagged(const response& r);
  void lost();

  const std::optional<selected_mailbox>& read_write() const { return read_write_; }

 private:
  std::uint64_t changes_ = 0;
  std::optional<std::uint32_t> exists_;
  std::optional<selected_mailbox> read_write_;
};

}  // namespace mb::imap
