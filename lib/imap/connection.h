#pragma once
// One IMAP connection: the transport, the response reader, and the command
// queue. Commands run strictly in issue order with at most one on the wire:
// the next is sent only when the previous one has been answered, so a failed
// SELECT can never leave a later STORE or COPY running in another folder.
//
// Every command completes exactly once: with its tagged OK, with a
// command_error carrying the server's NO/BAD text, or with the loss reason.
// On a loss every queued and in-flight command is moved out first, then each
// is failed, then the lost handler runs once; a completion that issues a new
// command finds the connection already marked lost, and that command fails at
// once with the same reason.
//
// Time-outs: the connect time-out covers TCP, TLS and the greeting. Once up,
// a server that stays silent for `silence_timeout` while a command is
// outstanding counts as lost; bytes arriving, and our own bytes still being
// sent (a big APPEND), restart that clock. An idle connection with nothing
// outstanding is never timed out.
//
// Everything runs on the executor of the coroutine that opened the
// connection. The connection keeps itself alive while its socket is open.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "imap/format.h"
#include "imap/parser.h"
#include "imap/response.h"
#include "imap/selection.h"
#include "net/stream.h"

namespace mb::imap {

struct connection_options {
  std::chrono::milliseconds connect_timeout = net::default_connect_timeout;
  // Where the server speaks TLS from the first byte, for a setting whose own
  // port has no TLS (see net/tls_memory.h). Tests point it elsewhere.
  std::uint16_t implicit_tls_port = 993;
  std::chrono::milliseconds silence_timeout{120'000};
  limits parser_limits{};
  // What one command's answer may hold: bytes of its responses, lines and
  // literals together (0: twice the literal bound), and untagged responses
  // kept. Beyond either the command fails (command_error::kind::oversized)
  // and the connection is given up, as after a loss: a server that sends
  // without end cannot fill the memory. The byte budget also bounds any one
  // response, asked for or not (parser_limits.max_response is set to it).
  std::size_t max_command_bytes = 0;
  std::size_t max_untagged = 50'000;
  // Told the label of each command as it goes on the wire (never a
  // password: LOGIN's label masks it). For debugging and tests.
  std::function<void(const std::string& label)> trace;
};

// Why a command did not succeed. what() is never empty: the server's
// response text for NO/BAD ("UID COPY failed: NO" when the server gave no
// text), the loss reason for a lost connection.
class command_error : public std::runtime_error {
 public:
  enum class kind { no, bad, lost, oversized };
  command_error(kind k, const std::string& text) : std::runtime_error(text), kind_(k) {}
  kind why() const { return kind_; }

 private:
  kind kind_;
};

struct command_result {
  response tagged;                  // the tagged OK
  std::vector<response> untagged;   // untagged data received while it ran
};

struct connection_events;  // the asio timers, kept out of this header

class connection : public std::enable_shared_from_this<connection> {
 public:
  using lost_handler = std::function<void(const std::string& reason)>;
  using unsolicited_handler = std::function<void(const response&)>;

  // Connects (TLS from the first byte for net::security::tls), reads the
  // greeting and returns once it has arrived. Throws net::error or
  // command_error (a BYE greeting, a loss before the greeting).
  static boost::asio::awaitable<std::shared_ptr<connection>> open(
      std::string host, std::uint16_t port, net::security sec, connection_options options = {});

  ~connection();

  // Queues `cmd`; resumes when it has completed. Throws command_error.
  boost::asio::awaitable<command_result> execute(command cmd);

  // Called once, after all commands have been failed.
  void set_lost_handler(lost_handler h) { on_lost_ = std::move(h); }
  // Untagged data that arrives while no command is outstanding.
  void set_unsolicited_handler(unsolicited_handler h) { on_unsolicited_ = std::move(h); }

  const response& greeting() const { return greeting_; }
  boost::asio::any_io_executor get_executor() const;
  bool is_tls() const;
  // The server's name as the connection was opened to it.
  const std::string& host() const;
  bool is_lost() const { return lost_; }
  // The mailbox selected read-write as a command queued now would find it,
  // with its message count; empty when none is or it is not known (see
  // selection_tracker).
  const std::optional<selected_mailbox>& selected() const { return selection_.read_write(); }

  // Gives the connection up with `reason`, as if the network had dropped it.
  void abort(const std::string& reason);

  struct pending;

 private:
  connection(std::unique_ptr<net::stream> s, connection_options options);
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> watch_silence();
  boost::asio::awaitable<void> send(std::shared_ptr<pending> p);
  void enqueue(std::shared_ptr<pending> p);
  void pump();
  void dispatch(response& r);
  void complete(std::shared_ptr<pending> p, std::exception_ptr failure);
  // `in_flight_failure`, when given, is what the command on the wire fails
  // with instead of the loss reason.
  void lose(const std::string& reason, std::exception_ptr in_flight_failure = nullptr);
  // Gives the command on the wire up when its answer is over a budget; true
  // when it did.
  bool over_budget();
  void touch();

  std::unique_ptr<net::stream> stream_;
  connection_options options_;
  response_reader reader_;
  response greeting_;
  bool greeted_ = false;
  std::unique_ptr<connection_events> events_;
  std::deque<std::shared_ptr<pending>> queue_;
  std::shared_ptr<pending> in_flight_;
  unsigned next_tag_ = 1;
  bool lost_ = false;
  std::string loss_reason_;
  std::string bye_text_;
  selection_tracker selection_;
  std::chrono::steady_clock::time_point last_activity_;
  lost_handler on_lost_;
  unsolicited_handler on_unsolicited_;
};

}  // namespace mb::imap
