/*
 * Takes one request through a handler's operation and turns what it returns or throws into a
 * response. serve stores the request and awaits post, which by default awaits task; the operation
 * reads its arguments with getArg. The first reply written wins, and writing it also clears the
 * request, so arguments must be read before that.
 */
#include "handle/base_handler.h"

#include <cxxabi.h>

#include <cstdlib>
#include <stdexcept>
#include <typeinfo>

#include "db/dao.h"
#include "log/log.h"
#include "text/utf8.h"

Arg Arg::text(std::string key, std::string value) {
  Arg a;
  a.key_ = std::move(key);
  // Stays text whatever it looks like: a sent 12 becomes the JSON string "12", not a number.
  a.value_ = boost::json::string(value);
  return a;
}

// The values are kept as sent, without the UTF-8 check getArg makes for a single value; str and
// json both refuse them.
Arg Arg::list(std::string key, std::vector<std::string> raw_values) {
  Arg a;
  a.key_ = std::move(key);
  a.is_list_ = true;
  a.raw_ = std::move(raw_values);
  return a;
}

// The default may be of another JSON kind, such as null; str then throws, while json returns it.
Arg Arg::fallback(std::string key, boost::json::value default_value) {
  Arg a;
  a.key_ = std::move(key);
  a.value_ = std::move(default_value);
  return a;
}

std::string Arg::str() const {
  if (is_list_) {
    throw std::runtime_error("argument '" + key_ + "' was sent " + std::to_string(raw_.size()) +
                             " times; one value expected");
  }
  if (!value_.is_string()) throw std::runtime_error("argument '" + key_ + "' has no text value");
  return std::string(value_.get_string());
}

boost::json::value Arg::json() const {
  if (is_list_) {
    throw std::runtime_error("argument '" + key_ + "' was sent " + std::to_string(raw_.size()) +
                             " times: its raw values cannot be written as JSON");
  }
  return value_;
}

BaseHandler::BaseHandler() = default;
BaseHandler::~BaseHandler() = default;

void BaseHandler::finish(const ResultFormatter& result) {
  // Also met in normal use: after an operation has called finishWithPage, serve still passes its
  // result here, and the page stands.
  if (response_) {
    mb::log::debug("reply already written; a second one is dropped");
    return;
  }
  mb::http::response res;
  res.body = result.dumps();  // may throw: then nothing has been written
  res.headers = {{"Content-type", "application/json; charset=utf-8"}, {"Access-Control-Allow-Origin", "*"}};
  response_ = std::move(res);
  // From here on getArg finds no request: a necessary argument throws and any other gives its
  // default.
  request.reset();
}

void BaseHandler::onError(std::string_view failure) {
  // Failure texts can quote bytes from a server or a message; the reply must
  // still be writable.
  std::string text = errmsg_text(failure);
  mb::log::error(text);
  finish(ResultFormatter(0, std::move(text), nullptr));
}

void BaseHandler::finishWithPage(mb::http::response page) {
  if (response_) {
    mb::log::debug("reply already written; a second one is dropped");
    return;
  }
  response_ = std::move(page);
  request.reset();
}

void BaseHandler::finishWithError(std::string errmsg) { finish(ResultFormatter(0, std::move(errmsg), nullptr)); }

boost::asio::awaitable<mb::http::response> BaseHandler::serve(mb::http::request req) {
  mb::log::debug("request:" + handler_class_name(*this));
  request = std::move(req);
  try {
    const ResultFormatter result = co_await post();
    // Inside the try because writing the result can throw; response_ is then still empty, and
    // onError can reply.
    finish(result);
  } catch (const MissingArgument& stop) {
    // Unlike onError, this path writes nothing to the error log.
    finishWithError(stop.message());
  } catch (const std::exception& failure) {
    onError(failure);
  } catch (...) {
    onError("unknown failure");
  }
  // Set by now, since finish fills it, finds it filled or throws. It stays engaged after the move,
  // so a handler object serves one request only.
  co_return std::move(*response_);
}

Arg BaseHandler::getArg(std::string_view key, bool necessary, boost::json::value default_value) const {
  const std::string name(key);
  if (request) {
    const auto it = request->args.find(key);
    // An empty list of values counts as absent, but a single empty text counts as sent and doesn't
    // give way to the default.
    if (it != request->args.end() && !it->second.empty()) {
      if (it->second.size() > 1) return Arg::list(name, it->second);
      const std::string& value = it->second.front();
      if (!mb::text::is_utf8(value)) throw std::runtime_error("argument '" + name + "' is not valid UTF-8");
      return Arg::text(name, value);
    }
  }
  if (necessary) throw MissingArgument{name};
  return Arg::fallback(name, std::move(default_value));
}

boost::asio::awaitable<ResultFormatter> BaseHandler::post() { co_return co_await task(); }

boost::asio::awaitable<ResultFormatter> BaseHandler::task() {
  throw std::logic_error(handler_class_name(*this) + " defines no operation");
  // Not reached, but it makes this function a coroutine: the throw comes when the task is awaited,
  // inside serve's try.
  co_return ResultFormatter();
}

boost::asio::awaitable<boost::json::value> BaseHandler::getSetting(std::string host) {
  // Built outside the co_await (async/co_await_temporaries.h).
  Conditions by_host;
  by_host.emplace_back("host", boost::json::string(host));
  boost::json::array rows = co_await mail_dao->query_setting(std::move(by_host));
  // No row for the host gives null, not an error, so callers must test for it.
  if (rows.empty()) co_return nullptr;
  co_return std::move(rows.front());
}

std::string handler_class_name(const BaseHandler& handler) {
  // The reference is to a polymorphic type, so this names the handler's actual class, not
  // BaseHandler.
  const char* mangled = typeid(handler).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  // __cxa_demangle allocates with malloc, hence free; on failure the pointer is null, which free
  // accepts, and the mangled name is returned.
  std::free(demangled);
  return name;
}

void log_failure(std::string_view reason) { mb::log::error(errmsg_text(reason)); }

// LogFailure decides about the log alone; the reply carries the reason either way.
ResultFormatter failure_reply(std::string_view reason, int status, LogFailure log) {
  if (log == LogFailure::yes) log_failure(reason);
  return ResultFormatter(status, errmsg_text(reason));
}
