#pragma once
// How a step against the mail server ended, and the one place its failure is
// caught and kept for the caller to act on.
//
// A step ends in one of the states an IMAP command ends in: ok, no (the server
// refused it, or it was refused before anything was sent, or its answer was
// too large to take), bad (the server did not take the command) or
// disconnected (the connection was lost). What the mailbox
// operations know beyond that (the folder's UIDVALIDITY moved, the message is
// larger than the client takes, no parser reads it) is the failure's cause,
// so a caller asks one value instead of catching a type for each.
//
// A failure is kept rather than handled in a catch block because what comes
// next usually waits (a store call, a new login), and a coroutine cannot
// co_await inside a handler. The request frame's MissingArgument stop is no
// std::exception and is never kept: it passes on to the frame.
//
// Everything here runs on the thread of the step it is given.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

enum class MailState { ok, no, bad, disconnected };

enum class MailCause {
  other,           // the state tells all
  folder_changed,  // FolderChanged: the folder's UIDVALIDITY is not the recorded one
  oversized,       // an answer over the client's bounds (command_error::kind::oversized)
  too_large,       // MessageTooLarge: a message over them; asked again it fails again
  rejected,        // BodyRejected: neither parser reads the message
};

class MailFailure {
 public:
  // `failure` must hold a std::exception.
  static MailFailure of(std::exception_ptr failure);
  static MailFailure of_current() { return of(std::current_exception()); }

  MailState state() const { return state_; }
  MailCause cause() const { return cause_; }
  // Whether an IMAP command ended so (NO, BAD, a lost connection, an answer
  // too large to take), rather than a step refused before anything was sent
  // or a failure of our own side.
  bool command() const { return command_; }
  // The failure's text as it was thrown (what()).
  const std::string& text() const { return text_; }
  // For a folder_changed failure: the folder, and its UIDVALIDITY now.
  const std::string& mailbox() const { return mailbox_; }
  std::uint32_t uidvalidity() const { return uidvalidity_; }

  // Whether what failed may be asked again, in smaller pieces: only what
  // failed for its size. When the oversized answer cost the connection too,
  // the pieces go over the account's next one (Account::renew_lost_proxy).
  // Every other failure would come again the same way, or needs a connection
  // the network has just taken away.
  bool retriable() const { return cause_ == MailCause::too_large; }

  // Throws the failure as it was thrown.
  [[noreturn]] void rethrow() const { std::rethrow_exception(original_); }

 private:
  MailState state_ = MailState::no;
  MailCause cause_ = MailCause::other;
  bool command_ = false;
  std::string text_;
  std::string mailbox_;
  std::uint32_t uidvalidity_ = 0;
  std::exception_ptr original_;
};

// The failure a step ends in, or nothing when it succeeds.
boost::asio::awaitable<std::optional<MailFailure>> attempt(boost::asio::awaitable<void> step);

// A step's value, or the failure it ended in.
template <class T>
struct MailOutcome {
  std::optional<T> value;
  std::optional<MailFailure> failure;
};

template <class T>
boost::asio::awaitable<MailOutcome<T>> attempt(boost::asio::awaitable<T> step) {
  MailOutcome<T> outcome;
  try {
    outcome.value.emplace(co_await std::move(step));
  } catch (const std::exception&) {
    outcome.failure = MailFailure::of_current();
  }
  co_return outcome;
}
