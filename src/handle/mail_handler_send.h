#pragma once
// /send_mail: sends a message the client composed, or stores it as a draft on
// the server. A plain route: it takes no mail proxy up front and ignores the
// online flag; only the draft path takes the account's proxy, on its own.
#include "handle/base_handler.h"

class SendEmail : public BaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> task() override;
};
