/*
 * Carries commands over one stream and gives each caller its answer. execute queues a command and
 * waits; pump moves the front of the queue into in_flight_ and spawns send to write it; read_loop
 * parses what arrives and passes it to dispatch, which gathers untagged data until the tagged
 * answer completes the command and pump sends the next. A broken connection ends in lose, which
 * fails whatever still waits, and watch_silence calls it when the server goes quiet with work
 * outstanding.
 */
#include "imap/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "async/one_shot.h"
#include "log/log.h"

namespace mb::imap {

namespace asio = boost::asio;
using asio::use_awaitable;
using async::one_shot;

namespace {
constexpr std::size_t read_chunk = 64 * 1024;
// Big literals go out in pieces so the silence clock sees our progress.
constexpr std::size_t write_piece = 256 * 1024;

// The command's name as a reader knows it: "SELECT", "UID COPY".
std::string command_name(const std::string& label) {
  // For "UID COPY 1:3 Work" the first blank is at 3, so the search goes on to the one at 8. A
  // label with no blank comes back whole, as substr takes npos for the rest.
  std::size_t end = label.find(' ');
  if (end != std::string::npos && label.compare(0, end, "UID") == 0) end = label.find(' ', end + 1);
  return label.substr(0, end);
}

// A NO or BAD as the command's failure: the server's text, or, when it gave
// none, a text that still names the command, so no failure ever reads as
// empty (which callers could take for success).
std::string refusal_text(const command& cmd, const response& r) {
  std::string text = r.resp_text();
  if (!text.empty()) return text;
  return command_name(cmd.label) + " failed: " + r.status;
}

// The cast comes before the doubling, so the product is worked out in 64 bits.
std::uint64_t answer_budget(const connection_options& o) {
  return o.max_command_bytes != 0 ? o.max_command_bytes
                                  : 2 * static_cast<std::uint64_t>(o.parser_limits.max_literal);
}

// No one response may outgrow what a whole answer may hold, whether a
// command is on the wire or not: data the server sends unbidden is framed
// before anyone looks at it.
limits reader_limits(const connection_options& o) {
  limits l = o.parser_limits;
  l.max_response = answer_budget(o);
  return l;
}

// 120000 ms reads "120 s"; 1500 ms is no whole number of seconds and stays "1500 ms".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}
}  // namespace

// greeted fires on a loss as well as on the greeting, so whoever waits on it must look at lost_
// afterwards.
struct connection_events {
  explicit connection_events(const asio::any_io_executor& ex) : greeted(ex), watchdog(ex) {}
  one_shot greeted;
  asio::steady_timer watchdog;
};

// Shared by execute, the queue and send, so it lasts until the last of them lets go. Either result
// or failure is set before done fires.
struct connection::pending {
  pending(const asio::any_io_executor& ex, command c) : cmd(std::move(c)), done(ex) {}
  command cmd;
  std::string tag;
  one_shot done;
  std::unique_ptr<one_shot> continued;  // armed while a literal waits for "+"
  std::uint64_t selection_ticket = 0;
  std::optional<command_result> result;
  std::exception_ptr failure;
  std::vector<response> untagged;
  // Remembered from any untagged response until the tagged answer comes, which then fails the
  // command even if it says OK.
  bool oversized = false;
  std::uint64_t bytes_at_start = 0;  // the reader's count when it went out
};

// s is moved from first, so the executor is taken from stream_, which is declared before events_
// and therefore already set.
connection::connection(std::unique_ptr<net::stream> s, connection_options options)
    : stream_(std::move(s)),
      options_(options),
      reader_(reader_limits(options)),
      events_(std::make_unique<connection_events>(stream_->get_executor())),
      last_activity_(std::chrono::steady_clock::now()) {}

// Defined here because destroying events_ needs the full connection_events type, which the header
// only declares.
connection::~connection() = default;

bool connection::is_tls() const { return stream_->is_tls(); }
const std::string& connection::host() const { return stream_->host(); }
asio::any_io_executor connection::get_executor() const { return stream_->get_executor(); }

asio::awaitable<std::shared_ptr<connection>> connection::open(std::string host, std::uint16_t port,
                                                              net::security sec,
                                                              connection_options options) {
  auto ex = co_await asio::this_coro::executor;
  auto s = co_await net::stream::connect(host, port, sec, options.connect_timeout);
  // The constructor is private, so make_shared cannot be used. The read loop has to run before the
  // wait below, since it is what delivers the greeting.
  std::shared_ptr<connection> conn(new connection(std::move(s), options));
  asio::co_spawn(ex, conn->read_loop(), asio::detached);

  asio::steady_timer greeting_limit(ex, options.connect_timeout);
  std::weak_ptr<connection> weak = conn;
  // The weak pointer keeps this timer from prolonging the connection's life. The greeted_ test
  // covers a greeting that arrives when the timer has already expired and cancel comes too late.
  greeting_limit.async_wait([weak, host, port, options](const boost::system::error_code& ec) {
    auto c = weak.lock();
    if (ec || !c || c->greeted_) return;
    c->lose("no greeting from " + host + ":" + std::to_string(port) + " within " +
            seconds_text(options.connect_timeout));
  });
  co_await conn->events_->greeted.wait();
  greeting_limit.cancel();
  if (conn->lost_) throw command_error(command_error::kind::lost, conn->loss_reason_);
  if (conn->greeting_.status == "BYE") {
    std::string text = "server refused the connection: " + conn->greeting_.resp_text();
    conn->lose(text);
    throw command_error(command_error::kind::lost, text);
  }
  // Started only now: until the greeting, greeting_limit bounds the wait.
  asio::co_spawn(ex, conn->watch_silence(), asio::detached);
  co_return conn;
}

// On a lost connection enqueue completes p before the wait even begins.
asio::awaitable<command_result> connection::execute(command cmd) {
  auto p = std::make_shared<pending>(stream_->get_executor(), std::move(cmd));
  enqueue(p);
  co_await p->done.wait();
  if (p->failure) std::rethrow_exception(p->failure);
  co_return std::move(*p->result);
}

void connection::enqueue(std::shared_ptr<pending> p) {
  if (lost_) {
    complete(p, std::make_exception_ptr(command_error(command_error::kind::lost, loss_reason_)));
    return;
  }
  // The tracker must hear of the command before pump, which may report it as sent within the same
  // call.
  p->selection_ticket = selection_.issued(p->cmd);
  queue_.push_back(std::move(p));
  pump();
}

// Returning early loses nothing: a new command, the greeting and each completed answer all call
// this again.
void connection::pump() {
  if (lost_ || in_flight_ || queue_.empty() || !greeted_) return;
  in_flight_ = std::move(queue_.front());
  queue_.pop_front();
  in_flight_->tag = "A" + std::to_string(next_tag_++);
  // The answer's size is measured from here: 5000 bytes now and 9000 later make an answer of 4000.
  in_flight_->bytes_at_start = reader_.committed_bytes();
  selection_.sent(in_flight_->cmd);
  // After a long idle spell last_activity_ is old; without this the watchdog could find a command
  // outstanding and its deadline already past.
  touch();
  if (options_.trace) options_.trace(in_flight_->cmd.label);
  auto self = shared_from_this();
  // A failed write surfaces here and takes the connection down. If it is lost already, lose
  // returns at once.
  asio::co_spawn(stream_->get_executor(), send(in_flight_), [self](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& failure) {
      self->lose(failure.what());
    }
  });
}

// Chunks "APPEND x {5}" with its CRLF and "hello" go out as the tagged first line, a wait for "+",
// then "hello" and CRLF. Holding p keeps the chunks valid after in_flight_ has been moved away.
asio::awaitable<void> connection::send(std::shared_ptr<pending> p) {
  auto self = shared_from_this();
  const auto& chunks = p->cmd.chunks;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) {
      // A synchronising literal: the server must say "+" first. A tagged
      // answer instead (NO to an APPEND) completes the command and ends this.
      co_await p->continued->wait();
      // complete fires continued too, so waking up does not prove that a "+" came.
      if (p->done.fired() || lost_) co_return;
    }
    const bool last = i + 1 == chunks.size();
    // Armed before the write, so a "+" that arrives while the write is still finishing is not
    // missed. Each wait needs a new one, as it fires once.
    if (!last) p->continued = std::make_unique<one_shot>(stream_->get_executor());
    const std::string head = i == 0 ? p->tag + " " : std::string();
    std::string_view data(chunks[i]);
    if (data.size() <= write_piece) {
      // One write per command: with no delay on the socket, each write is a
      // packet (and a TLS record) of its own that the server must gather.
      co_await stream_->write(head + std::string(data) + (last ? "\r\n" : ""));
      touch();
      continue;
    }
    if (!head.empty()) co_await stream_->write(head);
    // 600 KiB goes out as 256, 256 and 88; substr clips the last piece.
    for (std::size_t off = 0; off < data.size(); off += write_piece) {
      co_await stream_->write(data.substr(off, write_piece));
      touch();
    }
    if (last) co_await stream_->write("\r\n");
  }
}

asio::awaitable<void> connection::read_loop() {
  auto self = shared_from_this();
  std::vector<char> buf(read_chunk);
  try {
    for (;;) {
      std::size_t n = co_await stream_->read_some(buf.data(), buf.size());
      touch();
      reader_.feed(std::string_view(buf.data(), n));
      if (over_budget()) co_return;
      response r;
      // dispatch can lose the connection, so lost_ is tested before each further response.
      while (!lost_ && reader_.next(r)) {
        if (over_budget()) co_return;
        // An accepted STARTTLS bypasses dispatch, which would complete it and pump the next
        // command before the handshake.
        bool tls_accepted = r.type == response::kind::tagged && in_flight_ &&
                            r.tag == in_flight_->tag && in_flight_->cmd.starts_tls &&
                            r.status == "OK";
        if (!tls_accepted) {
          dispatch(r);
          continue;
        }
        // Bytes behind the OK were sent in the clear and would be taken as
        // protected: an attack, or a broken server. Either way give up.
        if (reader_.buffered() != 0)
          throw std::runtime_error("server sent data after accepting STARTTLS");
        // in_flight_ stays set during the handshake, so commands queued meanwhile are held back by
        // pump.
        co_await stream_->start_tls(options_.connect_timeout);
        auto p = std::move(in_flight_);
        p->result = command_result{std::move(r), std::move(p->untagged)};
        complete(p, nullptr);
        pump();
      }
      if (lost_) co_return;
    }
  } catch (const std::exception& e) {
    // A BYE seen earlier explains the end better than the bare read error does.
    lose(bye_text_.empty() ? std::string(e.what()) : bye_text_);
  }
}

void connection::dispatch(response& r) {
  if (!greeted_) {
    if (r.type != response::kind::untagged || !r.is_status()) {
      lose("server did not greet");
      return;
    }
    greeting_ = std::move(r);
    greeted_ = true;
    if (greeting_.status == "BYE") bye_text_ = "server said BYE: " + greeting_.resp_text();
    events_->greeted.fire();
    pump();
    return;
  }
  switch (r.type) {
    case response::kind::continuation:
      if (in_flight_ && in_flight_->continued && !in_flight_->continued->fired())
        in_flight_->continued->fire();
      else
        log::debug("unexpected continuation request: " + r.text);
      return;
    case response::kind::tagged: {
      if (!in_flight_ || r.tag != in_flight_->tag) {
        log::debug("answer with unknown tag " + r.tag + " ignored");
        return;
      }
      // Emptying in_flight_ first is what lets the pump below send the next command.
      auto p = std::move(in_flight_);
      // Must precede the branches below, which may move r into the result.
      selection_.answered(p->selection_ticket, p->cmd, r);
      std::exception_ptr failure;
      if (p->oversized)
        failure = std::make_exception_ptr(command_error(
            command_error::kind::oversized,
            "answer to " + p->cmd.label + " holds a literal over the limit of " +
                std::to_string(options_.parser_limits.max_literal) + " bytes"));
      else if (r.status == "NO")
        failure = std::make_exception_ptr(command_error(command_error::kind::no, refusal_text(p->cmd, r)));
      else if (r.status == "BAD")
        failure = std::make_exception_ptr(command_error(command_error::kind::bad, refusal_text(p->cmd, r)));
      else
        p->result = command_result{std::move(r), std::move(p->untagged)};
      complete(p, failure);
      pump();
      return;
    }
    case response::kind::untagged:
      // Only noted: the loss itself comes when reading fails, and read_loop then reports this
      // text.
      if (r.status == "BYE") bye_text_ = "server said BYE: " + r.resp_text();
      selection_.untagged(r);
      if (in_flight_) {
        in_flight_->oversized = in_flight_->oversized || r.oversized;
        in_flight_->untagged.push_back(std::move(r));
        // Checks the count just raised: with max_untagged at 50000, response 50001 ends the
        // connection.
        over_budget();
      } else if (on_unsolicited_) {
        on_unsolicited_(r);
      }
      return;
  }
}

// The failure is stored before done wakes execute. done fires before continued, so a send still
// waiting for "+" finds the command finished and writes no more.
void connection::complete(std::shared_ptr<pending> p, std::exception_ptr failure) {
  p->failure = failure;
  p->done.fire();
  if (p->continued) p->continued->fire();
}

bool connection::over_budget() {
  if (lost_ || !in_flight_) return false;
  const std::uint64_t budget = answer_budget(options_);
  std::string why;
  // An answer of exactly the budget still passes.
  if (reader_.committed_bytes() - in_flight_->bytes_at_start > budget)
    why = "answer to " + command_name(in_flight_->cmd.label) + " over its budget of " +
          std::to_string(budget) + " bytes";
  else if (in_flight_->untagged.size() > options_.max_untagged)
    why = "answer to " + command_name(in_flight_->cmd.label) + " holds more than " +
          std::to_string(options_.max_untagged) + " responses";
  if (why.empty()) return false;
  log::error(why + "; connection given up");
  // Only the command on the wire fails as oversized; the queued ones fail as lost.
  lose(why, std::make_exception_ptr(command_error(command_error::kind::oversized, why)));
  return true;
}

void connection::lose(const std::string& reason, std::exception_ptr in_flight_failure) {
  if (lost_) return;
  // Set before anything else, so nested calls return at once and commands issued by completions
  // are refused.
  lost_ = true;
  loss_reason_ = reason;
  selection_.lost();
  stream_->close();
  // Wakes watch_silence, which then sees lost_ and drops its hold on the connection.
  events_->watchdog.cancel();
  events_->greeted.fire();
  // Take every command out before failing any, so a completion that issues
  // more work finds nothing half-done.
  std::deque<std::shared_ptr<pending>> victims = std::move(queue_);
  queue_.clear();
  auto on_wire = std::move(in_flight_);
  in_flight_.reset();
  auto failure = std::make_exception_ptr(command_error(command_error::kind::lost, reason));
  if (on_wire) complete(on_wire, in_flight_failure ? in_flight_failure : failure);
  for (auto& p : victims) complete(p, failure);
  if (on_lost_) {
    // Moved to a local, so the handler cannot run twice and what it captured is released when it
    // is done.
    auto handler = std::move(on_lost_);
    on_lost_ = nullptr;
    handler(reason);
  }
}

void connection::abort(const std::string& reason) { lose(reason); }

void connection::touch() { last_activity_ = std::chrono::steady_clock::now(); }

// touch does not reset the timer; the loop works the deadline out afresh on waking. With a 120 s
// limit and a last byte at 50 s, the wake at 120 s finds the deadline at 170 s and sleeps again.
asio::awaitable<void> connection::watch_silence() {
  auto self = shared_from_this();
  auto& timer = events_->watchdog;
  while (!lost_) {
    auto deadline = last_activity_ + options_.silence_timeout;
    auto now = std::chrono::steady_clock::now();
    if (deadline <= now) {
      if (in_flight_ || !queue_.empty()) {
        lose("no answer from the server for " + seconds_text(options_.silence_timeout));
        co_return;
      }
      deadline = now + options_.silence_timeout;  // idle: nothing to wait for
    }
    timer.expires_at(deadline);
    // Takes the cancel from lose as a value instead of an exception; the loop condition then
    // decides.
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

}  // namespace mb::imap
