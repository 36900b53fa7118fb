#pragma once
// The frame every route shares. The HTTP side makes a fresh handler object per
// request and calls serve(); serve() runs post() (by default: task()) and
// turns whatever comes out into exactly one reply envelope:
//   - the envelope post() returns is written by finish();
//   - a MissingArgument stop becomes status 0 "argument '<name>' is necessary";
//   - any other failure becomes status 0 with the failure's text (onError),
//     and so does an envelope that cannot be written as JSON.
// Everything here runs on the event-loop thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "handle/result_formatter.h"
#include "http/server.h"
#include "serivces/mail_failure.h"

class AccountManager;
class MailDao;
class OAuthSignIns;
class SyncState;

// The stop getArg raises for a missing necessary argument. It is deliberately
// not derived from std::exception: a route that turns its own failures into a
// reply of its own (status 3 and the like) catches `const std::exception&`,
// and this stop passes through such a handler untouched, so the frame still
// answers with its status 0 "argument '<name>' is necessary" and nothing else.
// A route that must use `catch (...)` has to rethrow it first:
//     catch (const MissingArgument&) { throw; }
//     catch (...) { ...own reply... }
struct MissingArgument {
  std::string key;
  std::string message() const { return "argument '" + key + "' is necessary"; }
};

// One request argument as getArg hands it out: a single value decoded as
// UTF-8 text, the list of raw (undecoded) values of a name sent more than
// once, or the caller's default when the name is absent.
class Arg {
 public:
  static Arg text(std::string key, std::string value);
  static Arg list(std::string key, std::vector<std::string> raw_values);
  static Arg fallback(std::string key, boost::json::value default_value);

  bool is_list() const { return is_list_; }
  // True for an absent argument whose default is null.
  bool is_null() const { return !is_list_ && value_.is_null(); }

  // The text. Fails (std::runtime_error, a status 0 reply unless the route
  // catches it) for a name sent more than once and for a default that is not
  // text.
  std::string str() const;
  // The raw values of a name sent more than once, in the order received.
  const std::vector<std::string>& list() const { return raw_; }
  // As a JSON value for the store or a reply: the text, or the default. Raw
  // byte values cannot become JSON: a list fails here.
  boost::json::value json() const;

 private:
  std::string key_;
  bool is_list_ = false;
  boost::json::value value_;
  std::vector<std::string> raw_;
};

class BaseHandler {
 public:
  BaseHandler();
  virtual ~BaseHandler();
  BaseHandler(const BaseHandler&) = delete;
  BaseHandler& operator=(const BaseHandler&) = delete;

  // Writes the envelope: the two headers, the body, status 200; clears
  // `request`. Later calls are ignored: a request gets one reply only.
  // Throws when the envelope cannot be written (the reply stays unwritten).
  void finish(const ResultFormatter& result);
  // Logs the failure's text at error level, then replies status 0 with it.
  void onError(std::string_view failure);
  void onError(const std::exception& failure) { onError(std::string_view(failure.what())); }
  void finishWithError(std::string errmsg);
  // Writes a reply of the route's own instead of an envelope (the page a
  // browser shows); like finish(), only the first reply counts.
  void finishWithPage(mb::http::response page);

  // The GET and POST entry (served alike): one request from start to reply.
  boost::asio::awaitable<mb::http::response> serve(mb::http::request req);

  // Reads one argument of `request`; the name is matched exactly (bytes, case
  // matters). Missing and `necessary` (also when a default is given): throws
  // MissingArgument. A single value that is not UTF-8 fails with
  // std::runtime_error.
  Arg getArg(std::string_view key, bool necessary = true, boost::json::value default_value = nullptr) const;

  // The per-request driver; the default runs task(). Overridden by frames
  // that wrap task() (the IMAP-backed routes) and by routes that do their
  // whole operation here.
  virtual boost::asio::awaitable<ResultFormatter> post();
  // The route's operation.
  virtual boost::asio::awaitable<ResultFormatter> task();

  // The setting record whose host equals `host` exactly (case matters): the
  // first in store order, or null when there is none.
  boost::asio::awaitable<boost::json::value> getSetting(std::string host);

  // The request being served; empty once the reply has been written.
  std::optional<mb::http::request> request;
  // The store facade, the account registry, the browser sign-ins under way
  // and the synchronisation state that the route works on, shared by every
  // handler: the route table sets them when it makes the handler
  // (make_handler); a handler reaches for no store or registry of its own.
  MailDao* mail_dao = nullptr;
  AccountManager* account_manager = nullptr;
  OAuthSignIns* oauth_sign_ins = nullptr;
  SyncState* sync_state = nullptr;

  // The reply, once finish() has written it.
  const std::optional<mb::http::response>& reply() const { return response_; }

 private:
  std::optional<mb::http::response> response_;
};

// Logs a failure's reason at error level, readable whatever its bytes.
void log_failure(std::string_view reason);

// Whether a failure that a route answers itself is also logged.
enum class LogFailure { yes, no };

// The one way a route answers a failure with a reply of its own instead of
// the frame's: `status` (3, the failure told as an outcome, unless given),
// errmsg the reason as errmsg_text() gives it, data null; the reason logged
// at error level unless `log` says otherwise.
ResultFormatter failure_reply(std::string_view reason, int status = 3, LogFailure log = LogFailure::yes);

// For the routes that report a failure in status 3 rather than status 0:
// runs `step` and answers its envelope, or failure_reply() for any failure
// it throws. The MissingArgument stop is no std::exception and still
// reaches the frame.
template <class Step>
boost::asio::awaitable<ResultFormatter> status3_on_failure(Step step, LogFailure log = LogFailure::yes) {
  MailOutcome<ResultFormatter> outcome = co_await attempt(step());
  if (outcome.failure) co_return failure_reply(outcome.failure->text(), 3, log);
  co_return std::move(*outcome.value);
}

// The handler's class name as written in the source ("Test"), for the log.
std::string handler_class_name(const BaseHandler& handler);
