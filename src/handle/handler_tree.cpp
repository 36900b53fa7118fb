/*
 * Maps a request path to a factory that makes the handler for it, and runs that handler to get the
 * reply. generate_tree() fills the table once with the service references that handlers receive;
 * dispatch() then looks up the path, checks the method and hands the request to serve(). The table
 * is only read while requests are served.
 */
#include "handle/handler_tree.h"

#include "handle/mail_handler.h"
#include "handle/mail_handler_account.h"
#include "handle/mail_handler_box.h"
#include "handle/mail_handler_list.h"
#include "handle/mail_handler_message.h"
#include "handle/mail_handler_oauth.h"
#include "handle/mail_handler_send.h"
#include "handle/mail_handler_setting.h"
#include "handle/mail_handler_sync.h"

HandlerTree generate_tree(HandlerServices services) {
  HandlerTree tree(services);
  tree.add<Test>("/test");
  tree.add<GetSetting>("/get_setting");
  tree.add<AddSetting>("/add_setting");
  tree.add<DelSetting>("/del_setting");
  tree.add<AuthLoginHandler>("/auth_login");
  tree.add<LoginHandle>("/login");
  tree.add<DelAccountHandler>("/del_account");
  tree.add<ChangePwdHandler>("/change_pwd");
  tree.add<EditSettingPwd>("/edit_setting_pwd");
  tree.add<UpdateBoxList>("/update_boxlist");
  tree.add<GetBoxList>("/get_boxlist");
  tree.add<GetMailContent>("/get_mail_content");
  tree.add<TagMail>("/tag");
  tree.add<MoveMail>("/move_mail");
  tree.add<BackGetMailContent>("/back_get_mail_content");
  tree.add<BackGetMailTitle>("/back_get_mail_title");
  tree.add<LoadAtth>("/loadatth");
  tree.add<SendEmail>("/send_mail");
  tree.add<GetContactMailList>("/get_contact_maillist");
  tree.add<GetMatchAddressList>("/get_match_address_ist");
  tree.add<GetLocalMailListHandler>("/get_local_mail_list");
  tree.add<SelectFromAll>("/select_all");
  tree.add<getCompanyRelatedEmail>("/get_company_related_email");
  tree.add<OAuthStart>("/oauth_start");
  tree.add<OAuthCallback>("/oauth_callback");
  tree.add<OAuthStatus>("/oauth_status");
  return tree;
}

// Scans the routes in the order they were added, so if a path were bound twice the first binding
// would win.
HandlerTree::Factory HandlerTree::find(std::string_view path) const {
  for (const auto& [name, factory] : routes_) {
    if (name == path) return factory;
  }
  return nullptr;
}

boost::asio::awaitable<mb::http::response> HandlerTree::dispatch(mb::http::request req) const {
  const Factory factory = find(req.path);
  // The path is checked before the method, so a PUT to an unknown path gets 404 and not 405.
  if (!factory) co_return mb::http::response{404, {{"Content-type", "text/plain; charset=utf-8"}}, "404: Not Found\n"};
  if (req.method != "GET" && req.method != "POST") {
    co_return mb::http::response{
        405, {{"Content-type", "text/plain; charset=utf-8"}, {"Allow", "GET, POST"}}, "405: Method Not Allowed\n"};
  }
  // Owned by this coroutine's frame, so the handler outlives every suspension inside serve() and
  // is destroyed once the reply is out.
  std::unique_ptr<BaseHandler> handler = factory(services_);
  co_return co_await handler->serve(std::move(req));
}
