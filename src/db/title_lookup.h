#pragma once
// The title record a route names by its `title_id`.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

class MailDao;

// The title with `id` = `title_id` (text or number, as the request gave it):
// the first record of the answer. Fails with "no mail with title_id <id>"
// when there is none.
boost::asio::awaitable<boost::json::object> find_title(MailDao& dao, boost::json::value title_id);
