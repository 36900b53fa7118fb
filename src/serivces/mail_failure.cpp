/*
 * Turns a thrown exception into a MailFailure value. attempt() awaits a step and, if it throws,
 * has MailFailure::of sort the exception by type while keeping the original for rethrowing.
 */
#include "serivces/mail_failure.h"

#include "imap/connection.h"
#include "serivces/mailproxy.h"
#include "serivces/parse_body.h"

// Rethrows to let the handlers pick the type, specific ones before std::exception. Only a
// command_error alters the state; an oversized answer, for example, stays `no` but sets command_.
MailFailure MailFailure::of(std::exception_ptr failure) {
  MailFailure f;
  f.original_ = failure;
  try {
    std::rethrow_exception(failure);
  } catch (const FolderChanged& e) {
    f.cause_ = MailCause::folder_changed;
    f.mailbox_ = e.mailbox;
    f.uidvalidity_ = e.uidvalidity;
    f.text_ = e.what();
  } catch (const mb::imap::command_error& e) {
    using kind = mb::imap::command_error::kind;
    f.state_ = e.why() == kind::bad ? MailState::bad : e.why() == kind::lost ? MailState::disconnected : MailState::no;
    if (e.why() == kind::oversized)
      f.cause_ = dynamic_cast<const MessageTooLarge*>(&e) != nullptr ? MailCause::too_large : MailCause::oversized;
    f.command_ = true;
    f.text_ = e.what();
  } catch (const BodyRejected& e) {
    f.cause_ = MailCause::rejected;
    f.text_ = e.what();
  } catch (const std::exception& e) {
    f.text_ = e.what();
  } catch (...) {
    f.text_ = "unknown failure";
  }
  return f;
}

boost::asio::awaitable<std::optional<MailFailure>> attempt(boost::asio::awaitable<void> step) {
  std::optional<MailFailure> failure;
  try {
    co_await std::move(step);
  } catch (const std::exception&) {
    // Must run inside the handler, where current_exception() still refers to this failure.
    failure = MailFailure::of_current();
  }
  co_return failure;
}
