#include "handle/mail_handler_send.h"

#include <boost/json/parse.hpp>

#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "serivces/account_manager.h"
#include "serivces/mailproxy.h"
#include "serivces/send_email.h"
#include "text/ascii.h"
#include "text/decimal.h"

namespace json = boost::json;

namespace {

json::value parse_json_argument(const std::string& text, const char* name) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) throw std::invalid_argument(std::string(name) + " is not valid JSON: " + ec.message());
  return value;
}

// The envelope recipients. One holding CR, LF or NUL would end an SMTP
// command early and start another: refused before anything is sent.
std::vector<std::string> receivers_of(const json::value& value) {
  const json::array* list = value.if_array();
  if (list == nullptr) throw std::invalid_argument("receivers must be a list of addresses");
  std::vector<std::string> out;
  for (const auto& item : *list) {
    const json::string* text = item.if_string();
    if (text == nullptr) throw std::invalid_argument("receivers must be a list of addresses");
    if (std::string_view(*text).find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      throw std::invalid_argument("a receiver address holds a line break");
    }
    out.emplace_back(*text);
  }
  return out;
}

// `draft` taken as an integer: digits with an optional sign, blanks around
// them allowed; anything else fails.
long long draft_flag(const json::value& value) {
  if (const auto* number = value.if_int64()) return *number;
  const json::string* text = value.if_string();
  std::string_view s = mb::text::trim_ascii_space(text != nullptr ? std::string_view(*text) : std::string_view{});
  bool negative = false;
  if (s.starts_with('+') || s.starts_with('-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // At most 18 digits, so every accepted text fits whatever its value.
  const auto n = s.size() <= 18 ? mb::text::parse_decimal<long long>(s) : std::nullopt;
  if (!n) throw std::invalid_argument("draft must be an integer");
  return negative ? -*n : *n;
}

std::string text_field(const json::object& part, const char* key) {
  const json::value* value = part.if_contains(key);
  if (value == nullptr || !value->is_string()) {
    throw std::invalid_argument(std::string("a part has no text ") + key);
  }
  return std::string(value->get_string());
}

// The body of the request, in the order of its parts. Attachment files are
// read here, so an unreadable one fails before anything is sent.
std::unique_ptr<MySendEmail> compose(const json::array& parts) {
  auto mail = std::make_unique<MySendEmail>();
  for (const auto& item : parts) {
    const json::object* part = item.if_object();
    const json::value* type = part != nullptr ? part->if_contains("type") : nullptr;
    if (type == nullptr) throw std::invalid_argument("a part has no type");
    if (*type == "text/html") {
      mail->add_content(text_field(*part, "content"));
    } else if (*type == "attachment") {
      mail->add_file(text_field(*part, "file_path"), text_field(*part, "filename"));
    }
  }
  return mail;
}

}  // namespace

boost::asio::awaitable<ResultFormatter> SendEmail::task() {
  // A missing argument is no std::exception: it passes on to the frame, which
  // answers it with its own reply. A failure of sending is not logged here.
  return status3_on_failure([this]() -> boost::asio::awaitable<ResultFormatter> {
    const std::string account_name = getArg("mail_account_name").str();
    const json::value draft = getArg("draft", false, 0).json();
    const std::string mode = getArg("mode", false, "normal").str();
    const json::value headers_value = parse_json_argument(getArg("headers").str(), "headers");
    const json::value parts_value = parse_json_argument(getArg("parts").str(), "parts");
    const std::vector<std::string> receivers =
        receivers_of(parse_json_argument(getArg("receivers").str(), "receivers"));

    const json::object* headers = headers_value.if_object();
    if (headers == nullptr) throw std::invalid_argument("headers must be an object");
    const json::value* subject = headers->if_contains("subject");
    if (subject == nullptr) throw std::invalid_argument("headers has no subject");
    if (subject->is_null() || (subject->is_string() && subject->get_string().empty())) {
      co_return ResultFormatter(0, "请输入主题");
    }
    const json::array* parts = parts_value.if_array();
    if (parts == nullptr) throw std::invalid_argument("parts must be a list");

    std::shared_ptr<Account> account = account_manager->getAccount(account_name);
    if (!account) throw std::invalid_argument("请先登录");
    const json::object config{{"smtp_host", account->smtp_host},
                              {"smtp_port", account->smtp_port},
                              {"smtp_tls", account->smtp_tls}};

    std::unique_ptr<MySendEmail> mail = compose(*parts);
    if (draft_flag(draft) == 1) {
      mail->add_msg_header(account_name, account->password, *headers, config, receivers);
      // A draft goes to the server's drafts folder over the account's shared
      // connection (logging in first when it has none); the send mode is not
      // looked at, and nothing is submitted.
      std::shared_ptr<MailProxy> proxy = co_await account->get_mail_proxy();
      co_await proxy->addToDrafts(mail->draft_text());
    } else if (mode == "single") {
      // Each receiver gets a message of its own carrying the whole body; only
      // the envelope differs.
      for (const auto& receiver : receivers) {
        std::unique_ptr<MySendEmail> one = compose(*parts);
        one->add_msg_header(account_name, account->password, *headers, config, {receiver});
        one->sign_in_with(account->oauth);
        co_await one->send_email();
      }
    } else {
      mail->add_msg_header(account_name, account->password, *headers, config, receivers);
      mail->sign_in_with(account->oauth);
      co_await mail->send_email();
    }
    co_return ResultFormatter(3, "success");
  }, LogFailure::no);
}
