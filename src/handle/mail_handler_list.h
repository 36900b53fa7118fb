#pragma once
// Listing and search routes: answered from the store alone, whatever the
// online flag says, so the client can list and search mail offline. Every
// value in their statements is bound; a list gets one placeholder (or one
// LIKE test) per element.
#include "handle/base_handler.h"

// /get_local_mail_list: one page of a folder's titles, newest UID first, each
// with the account's name and the folder's display name. Needs the account in
// the registry.
class GetLocalMailListHandler : public BaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> task() override;
};

// /select_all: a search over every folder of an account, answered per folder
// as {count, idlist}.
class SelectFromAll : public BaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> task() override;
};

// /get_contact_maillist: every title of the account exchanged with the
// correspondent of one title.
class GetContactMailList : public BaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> task() override;
};

// /get_match_address_ist: address completion from the From and To texts of a
// CRM user's stored mail.
class GetMatchAddressList : public BaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> task() override;
};

// /get_company_related_email: the last 180 days of a CRM user's mail sent to
// ("faxin") and received from ("shouxin") a set of addresses.
class getCompanyRelatedEmail : public BaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> task() override;
};
