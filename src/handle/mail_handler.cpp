/*
 * Replies status 1 with the fixed text "ceshi" as data.
 */
#include "handle/mail_handler.h"

boost::asio::awaitable<ResultFormatter> Test::task() { co_return ResultFormatter(1, "", "ceshi"); }
