#pragma once
// Route classes of the service frame itself. Route groups live in
// mail_handler_<group>.h/.cpp; each class is registered in generate_tree().
#include "handle/base_handler.h"

// /test: answers without touching the store or a mail server.
class Test : public BaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> task() override;
};
