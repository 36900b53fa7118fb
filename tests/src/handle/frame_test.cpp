// The request frame driven directly on an event loop: getArg, the one reply
// per request, and how failures and the missing-argument stop become replies.
#include <functional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "handle/base_handler.h"
#include "handle/result_formatter.h"

namespace {

using boost::asio::awaitable;

// Path and target get the same value, and the argument map is moved in. GetArg puts the result
// straight into a handler, while serve below sends it through the whole frame.
mb::http::request make_request(mb::http::args_map args) {
  mb::http::request req;
  req.method = "POST";
  req.path = req.target = "/x";
  req.args = std::move(args);
  return req;
}

// Each row gives the arguments sent, the getArg call and the outcome. The row sending "ID" while
// asking for "id" shows that names are matched by case, and a default alone does not make an
// argument optional.
TEST(Frame, GetArg) {
  // The outcome picks the checks below: text and fallback share one branch, missing means the
  // MissingArgument stop, and failure means a std::runtime_error.
  enum class Expect { text, list, fallback, missing, failure };
  const struct {
    const char* name;
    mb::http::args_map args;
    const char* key;
    bool necessary;
    boost::json::value fallback;
    Expect expect;
    // Compared only in the text and fallback rows; the others leave it null.
    boost::json::value value;  // the text, or the default
    // Raw bytes as sent: the repeated row keeps "\xff", although a single value that is not UTF-8
    // fails.
    std::vector<std::string> list;
  } cases[] = {
      {"single_value", {{"id", {"5"}}}, "id", true, nullptr, Expect::text, "5", {}},
      {"utf8_value", {{"name", {"张三"}}}, "name", true, nullptr, Expect::text, "张三", {}},
      {"empty_value", {{"id", {""}}}, "id", true, nullptr, Expect::text, "", {}},
      {"repeated_stays_raw", {{"id", {"1", "\xff"}}}, "id", true, nullptr, Expect::list, nullptr, {"1", "\xff"}},
      {"missing_necessary", {{"ID", {"1"}}}, "id", true, nullptr, Expect::missing, nullptr, {}},
      {"default_does_not_make_optional", {}, "id", true, "7", Expect::missing, nullptr, {}},
      {"missing_optional_default", {}, "id", false, "7", Expect::fallback, "7", {}},
      {"missing_optional_null", {}, "id", false, nullptr, Expect::fallback, nullptr, {}},
      {"not_utf8", {{"id", {"\xc3\x28"}}}, "id", true, nullptr, Expect::failure, nullptr, {}},
  };
  for (const auto& c : cases) {
    BaseHandler handler;
    // getArg reads the handler's request member, so setting it here is enough to test it without
    // an event loop.
    handler.request = make_request(c.args);
    switch (c.expect) {
      case Expect::text:
      case Expect::fallback: {
        const Arg arg = handler.getArg(c.key, c.necessary, c.fallback);
        EXPECT_FALSE(arg.is_list()) << c.name;
        EXPECT_EQ(arg.json(), c.value) << c.name;
        // A null fallback has no text to compare, so str() is checked only where a string is
        // expected.
        if (c.value.is_string()) {
          EXPECT_EQ(arg.str(), c.value.get_string()) << c.name;
        }
        // An argument sent empty is an empty string, not null; only the optional argument without
        // a default is null.
        EXPECT_EQ(arg.is_null(), c.value.is_null()) << c.name;
        break;
      }
      case Expect::list: {
        const Arg arg = handler.getArg(c.key, c.necessary, c.fallback);
        EXPECT_TRUE(arg.is_list()) << c.name;
        EXPECT_EQ(arg.list(), c.list) << c.name;
        // A repeated argument has no single value, so both one-value accessors must throw rather
        // than pick one of the two.
        EXPECT_THROW(arg.str(), std::runtime_error) << c.name;
        EXPECT_THROW(arg.json(), std::runtime_error) << c.name;
        break;
      }
      case Expect::missing:
        try {
          handler.getArg(c.key, c.necessary, c.fallback);
          ADD_FAILURE() << c.name << ": no stop";
        } catch (const MissingArgument& stop) {
          EXPECT_EQ(stop.message(), "argument '" + std::string(c.key) + "' is necessary") << c.name;
        }
        break;
      // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the value
      // cannot be taken as text.
      case Expect::failure:
        EXPECT_THROW(handler.getArg(c.key, c.necessary, c.fallback), std::runtime_error) << c.name;
        break;
    }
  }
}

// A route whose operation is given by the test.
class ScriptedRoute : public BaseHandler {
 public:
  explicit ScriptedRoute(std::function<ResultFormatter(ScriptedRoute&)> body) : body_(std::move(body)) {}
  // The body runs inside the coroutine, so whatever it throws comes out where the task is awaited,
  // as with a real route. It gets the route itself and can call getArg or finish on it.
  awaitable<ResultFormatter> task() override { co_return body_(*this); }

 private:
  std::function<ResultFormatter(ScriptedRoute&)> body_;
};

// Like the routes that reply status 3 for every failure of their own.
ResultFormatter catch_all_route(ScriptedRoute& self) {
  // A missing id must still be answered with status 0, not with the 3 returned below. With id 9
  // the throw ends here and becomes status 3, "server said no to 9".
  try {
    const std::string id = self.getArg("id").str();
    throw std::runtime_error("server said no to " + id);
  } catch (const std::exception& e) {
    return ResultFormatter(3, std::string(e.what()));
  }
}

// Runs one request to its end on this thread. The handler is only referenced, so it must outlive
// the call, which lets the caller inspect it afterwards.
mb::http::response serve(BaseHandler& handler, mb::http::args_map args) {
  boost::asio::io_context ioc;
  auto result = boost::asio::co_spawn(ioc, handler.serve(make_request(std::move(args))), boost::asio::use_future);
  ioc.run();
  // Only the loop makes the future ready, so this must follow run(), or it would wait forever. It
  // also rethrows anything that escaped the handler.
  return result.get();
}

TEST(Frame, OneReplyPerRequest) {
  const struct {
    const char* name;
    std::function<ResultFormatter(ScriptedRoute&)> body;
    mb::http::args_map args;
    // The whole body is compared as text, so key order and the spaces after colons and commas
    // count too.
    std::string reply;
  } cases[] = {
      {"envelope", [](ScriptedRoute&) { return ResultFormatter(2, "删除成功"); }, {},
       R"({"status": 2, "errmsg": "删除成功", "data": null})"},
      {"uncaught_failure", [](ScriptedRoute&) -> ResultFormatter { throw std::runtime_error("disk full"); }, {},
       R"({"status": 0, "errmsg": "disk full", "data": null})"},
      {"missing_argument", [](ScriptedRoute& self) { return ResultFormatter(1, "", self.getArg("id").json()); }, {},
       R"({"status": 0, "errmsg": "argument 'id' is necessary", "data": null})"},
      {"missing_argument_passes_a_catch_all", catch_all_route, {},
       R"({"status": 0, "errmsg": "argument 'id' is necessary", "data": null})"},
      {"catch_all_keeps_its_own_failures", catch_all_route, {{"id", {"9"}}},
       R"({"status": 3, "errmsg": "server said no to 9", "data": null})"},
      {"unwritable_data",
       [](ScriptedRoute&) { return ResultFormatter(1, "", boost::json::string("\xff\xfe")); }, {},
       R"({"status": 0, "errmsg": "text is not valid UTF-8 (byte 0xff at offset 0): a byte string cannot be written as JSON", "data": null})"},
      {"raw_list_into_data", [](ScriptedRoute& self) { return ResultFormatter(1, "", self.getArg("id").json()); },
       {{"id", {"1", "2"}}},
       R"({"status": 0, "errmsg": "argument 'id' was sent 2 times: its raw values cannot be written as JSON", "data": null})"},
      // A server's reason in Latin-1 (or GBK) is decoded, not blotted out.
      {"failure_text_not_utf8", [](ScriptedRoute&) -> ResultFormatter { throw std::runtime_error("bad \xff byte"); },
       {}, R"({"status": 0, "errmsg": "bad ÿ byte", "data": null})"},
      {"errmsg_not_utf8", [](ScriptedRoute&) { return ResultFormatter(3, "caf\xe9"); }, {},
       R"({"status": 3, "errmsg": "café", "data": null})"},
      {"first_finish_wins",
       [](ScriptedRoute& self) {
         self.finish(ResultFormatter(1, "", "first"));
         // Checked inside the body, right after finish: a route must take what it needs from the
         // request before it finishes.
         EXPECT_FALSE(self.request.has_value()) << "request is cleared once the reply is written";
         // The returned envelope still goes back to the frame, which must drop it: the expected
         // reply holds "first".
         return ResultFormatter(1, "", "second");
       },
       {}, R"({"status": 1, "errmsg": "", "data": "first"})"},
  };
  for (const auto& c : cases) {
    ScriptedRoute route(c.body);
    const mb::http::response res = serve(route, c.args);
    // Failures are also sent as HTTP 200; the outcome is told by the status inside the envelope.
    EXPECT_EQ(res.status, 200u) << c.name;
    EXPECT_EQ(res.body, c.reply) << c.name;
    // The request must be gone after every kind of ending, failures included, not just after an
    // explicit finish.
    EXPECT_FALSE(route.request.has_value()) << c.name;
  }
}

// A default envelope has status 1, an empty message and null data. The object row keeps "b" before
// "a", so keys stay in insertion order, and its line break is written as an escape.
TEST(Frame, EnvelopeText) {
  const struct {
    ResultFormatter envelope;
    std::string text;
  } cases[] = {
      {ResultFormatter(), R"({"status": 1, "errmsg": "", "data": null})"},
      {ResultFormatter(0, "请先登录"), R"({"status": 0, "errmsg": "请先登录", "data": null})"},
      {ResultFormatter(3, "单次同步完成", 0), R"({"status": 3, "errmsg": "单次同步完成", "data": 0})"},
      {ResultFormatter(1, "", boost::json::object{{"b", "x\ny"}, {"a", boost::json::array{1, 2}}}),
       R"({"status": 1, "errmsg": "", "data": {"b": "x\ny", "a": [1, 2]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.envelope.dumps(), c.text);
}

TEST(Frame, ClassNameForTheLog) {
  ScriptedRoute route([](ScriptedRoute&) { return ResultFormatter(); });
  // The name is expected in readable form with its namespace, so renaming ScriptedRoute or moving
  // it out of the unnamed namespace changes this text.
  EXPECT_EQ(handler_class_name(route), "(anonymous namespace)::ScriptedRoute");
}

}  // namespace
