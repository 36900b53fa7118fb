#pragma once
// The reply envelope every route answers with: status, errmsg, data, always in
// this order.
//   0 failure                 errmsg: the reason             data: null
//   1 done, with a result     errmsg: "" or a short outcome  data: the result
//   2 done, nothing to return errmsg: "" or a confirmation   data: null
//   3 finished, outcome told in errmsg (success and failure alike)
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

// A failure's text as an errmsg: UTF-8 as it is; other bytes (a server's
// reason in GBK or Latin-1) decoded as GB18030 when they look like GBK
// (mb::text::looks_like_gbk) and give some text so, else read as ISO-8859-1,
// so the reason stays readable and no byte of it is lost. An empty text
// becomes "unknown failure": an empty errmsg never stands for a failure.
std::string errmsg_text(std::string_view reason);

class ResultFormatter {
 public:
  ResultFormatter(int status = 1, boost::json::value errmsg = "", boost::json::value data = nullptr)
      : status(status), errmsg(std::move(errmsg)), data(std::move(data)) {}
  // Texts as errmsg (boost::json::value takes neither directly).
  ResultFormatter(int status, const std::string& errmsg, boost::json::value data = nullptr)
      : ResultFormatter(status, boost::json::value(std::string_view(errmsg)), std::move(data)) {}
  ResultFormatter(int status, const char* errmsg, boost::json::value data = nullptr)
      : ResultFormatter(status, boost::json::value(std::string_view(errmsg)), std::move(data)) {}

  // Status 3 reporting a failure: errmsg is errmsg_text(reason).
  static ResultFormatter failed(std::string_view reason) { return ResultFormatter(3, errmsg_text(reason)); }

  // The envelope as one line of JSON, UTF-8, non-ASCII unescaped. A text
  // errmsg is written as errmsg_text() gives it, so it never stops the
  // envelope. Throws mb::json::write_error when `data` cannot be written
  // (text that is not UTF-8); the frame then answers with a status 0
  // envelope instead.
  std::string dumps() const;

  int status;
  boost::json::value errmsg;  // text, as a rule
  boost::json::value data;
};
