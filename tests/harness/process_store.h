#pragma once
// Route handlers served in-process on a store and an account registry that
// every test of the process shares, for the routes whose tests look at that
// registry. The store is made once per process, in a user folder of its own,
// at the first request:
//   auto v = mb_test::serve_on_process_store<AddSetting>("/add_setting", {{"setting", "{...}"}});
//   mb_test::process_registry().hasAccount("someone@qq.com");
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <utility>
#include <vector>

#include "handle/handler_tree.h"
#include "http/server.h"
#include "serivces/account_manager.h"
#include "serivces/oauth_signins.h"
#include "serivces/sync_state.h"

class MailDao;

namespace mb_test {

// The process's store (made at the first call) and account registry.
MailDao& process_store();
AccountManager& process_registry();

// One POST request to `path` with `args`, served by a fresh Handler on a
// loop of its own that runs until nothing is left to do; the reply's JSON.
template <class Handler>
boost::json::value serve_on_process_store(const std::string& path,
                                          const std::vector<std::pair<std::string, std::string>>& args) {
  OAuthSignIns sign_ins;
  SyncState sync;
  const auto handler = make_handler<Handler>({process_store(), process_registry(), sign_ins, sync});
  mb::http::request req;
  req.method = "POST";
  req.path = req.target = path;
  for (const auto& [name, value] : args) req.args[name] = {value};
  boost::asio::io_context ioc;
  auto reply = boost::asio::co_spawn(ioc, handler->serve(std::move(req)), boost::asio::use_future);
  ioc.run();
  return boost::json::parse(reply.get().body);
}

}  // namespace mb_test
