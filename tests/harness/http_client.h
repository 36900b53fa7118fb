#pragma once
// A small blocking HTTP/1.1 client over plain sockets, for end-to-end tests of
// the real binary. One connection per request ("Connection: close").
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace mb_test {

// Name/value pairs in order; a name may repeat.
using Fields = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  Fields headers;    // as received, in order
  std::string body;  // exactly the bytes after the header block

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON; throws when it is not JSON.
  boost::json::value json() const;
};

// application/x-www-form-urlencoded form of the fields (also for queries).
std::string form_encode(const Fields& fields);
std::string percent_encode(std::string_view text);

struct MultipartBody {
  std::string content_type;  // multipart/form-data; boundary=...
  std::string body;
};
MultipartBody multipart_encode(const Fields& fields, const std::string& boundary = "mb_test-boundary-7MA4YWxkTrZu0gW");

class HttpClient {
 public:
  explicit HttpClient(uint16_t port, std::string host = "127.0.0.1");

  HttpResponse get(std::string_view path, const Fields& query = {}) const;
  // URL-encoded form body; `query` goes into the target.
  HttpResponse post(std::string_view path, const Fields& form = {}, const Fields& query = {}) const;
  HttpResponse post_multipart(std::string_view path, const Fields& form, const Fields& query = {}) const;
  // Any method, target as given (already encoded), extra headers, body.
  HttpResponse request(std::string_view method, std::string_view target, const Fields& headers = {},
                       std::string_view body = {}) const;
  // Sends `bytes` exactly as given and reads one response until the server
  // closes the connection or the announced length has arrived.
  HttpResponse raw(std::string_view bytes) const;

  // Sends `bytes` and gives everything the server sends back until it closes
  // the connection (several responses on a kept-alive connection).
  std::string exchange(std::string_view bytes) const;

  // How long one request may take before it fails (default 60 s).
  std::chrono::milliseconds timeout{60000};

 private:
  // Connects and sends; the socket, or throws.
  int send_all(std::string_view bytes) const;

  uint16_t port_;
  std::string host_;
};

}  // namespace mb_test
