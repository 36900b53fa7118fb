/*
 * Looks a title up by its id alone and hands back the first record, or an error that quotes the
 * id.
 */
#include "db/title_lookup.h"

#include <boost/json/serialize.hpp>

#include <stdexcept>
#include <string>

#include "db/dao.h"

namespace json = boost::json;

boost::asio::awaitable<json::object> find_title(MailDao& dao, json::value title_id) {
  // Taken before title_id is moved away; text is kept unquoted.
  const std::string shown = title_id.is_string() ? std::string(title_id.get_string()) : json::serialize(title_id);
  Conditions by_id;
  by_id.emplace_back("id", std::move(title_id));
  json::array titles = co_await dao.query_title(std::move(by_id));
  if (titles.empty()) throw std::runtime_error("no mail with title_id " + shown);
  co_return std::move(titles.front().as_object());
}
