/*
 * Builds HTTP/1.1 requests as text, sends each over a fresh IPv4 socket and turns the bytes that
 * come back into a response. get, post and post_multipart encode their fields and go through
 * request, which adds the framing headers and hands the text to raw. raw and exchange both take a
 * connected descriptor from send_all and own it from then on. raw parses the whole buffer again
 * after each read until parse_response has enough, while exchange gathers bytes unparsed until the
 * connection ends. A failed connect, a time-out while reading or a cut-off response throws
 * std::runtime_error.
 */
#include "harness/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/json/parse.hpp>

#include "text/ascii.h"

namespace mb_test {
namespace {

using mb::text::ascii_iequals;

// `path` must not hold a '?' of its own; an empty query leaves it unchanged.
std::string with_query(std::string_view path, const Fields& query) {
  std::string target(path);
  if (!query.empty()) target += "?" + form_encode(query);
  return target;
}

// Parses a complete response; nothing when more bytes are needed.
std::optional<HttpResponse> parse_response(const std::string& data, bool eof) {
  const size_t eoh = data.find("\r\n\r\n");
  if (eoh == std::string::npos) {
    if (eof) throw std::runtime_error("connection closed before a complete response header: [" + data + "]");
    return std::nullopt;
  }
  HttpResponse res;
  std::string_view head(data.data(), eoh);
  const size_t eol = head.find("\r\n");
  const std::string_view status_line = head.substr(0, eol);
  const size_t sp = status_line.find(' ');
  if (sp == std::string_view::npos) throw std::runtime_error("bad status line");
  // In "HTTP/1.1 200 OK" the first space is at index 8, so the three characters from 9 give 200;
  // stoi throws when they do not start with a number.
  res.status = std::stoi(std::string(status_line.substr(sp + 1, 3)));
  // head stops before the blank line, so its last line has no line end: find gives npos there and
  // head becomes empty, which ends the loop.
  head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
  while (!head.empty()) {
    const size_t e = head.find("\r\n");
    const std::string_view line = head.substr(0, e);
    head = e == std::string_view::npos ? std::string_view{} : head.substr(e + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    res.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  const std::string_view rest(data.data() + eoh + 4, data.size() - eoh - 4);
  // With a length of 5 and 3 bytes so far the caller has to read on; bytes past the fifth are
  // dropped.
  if (const auto len = res.header("Content-Length")) {
    const size_t n = std::stoul(*len);
    if (rest.size() < n) {
      if (eof) throw std::runtime_error("connection closed inside the response body");
      return std::nullopt;
    }
    res.body = std::string(rest.substr(0, n));
    return res;
  }
  // Without a length the body ends where the connection does, so it is complete only at eof.
  if (!eof) return std::nullopt;
  res.body = std::string(rest);
  return res;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

boost::json::value HttpResponse::json() const { return boost::json::parse(body); }

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Where char is signed, a byte above 0x7F would give a negative index into hex; as unsigned,
    // 0xE6 splits into 14 and 6 and becomes %E6.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string form_encode(const Fields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += percent_encode(k) + "=" + percent_encode(v);
  }
  return out;
}

// Names and values go in unescaped, so a value must not contain the boundary line, nor a name a
// double quote.
MultipartBody multipart_encode(const Fields& fields, const std::string& boundary) {
  MultipartBody out;
  out.content_type = "multipart/form-data; boundary=" + boundary;
  for (const auto& [k, v] : fields) {
    out.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  out.body += "--" + boundary + "--\r\n";
  return out;
}

// `host` must be a dotted IPv4 address, because send_all converts it with inet_pton, which looks
// up no names.
HttpClient::HttpClient(uint16_t port, std::string host) : port_(port), host_(std::move(host)) {}

HttpResponse HttpClient::get(std::string_view path, const Fields& query) const {
  return request("GET", with_query(path, query));
}

HttpResponse HttpClient::post(std::string_view path, const Fields& form, const Fields& query) const {
  return request("POST", with_query(path, query), {{"Content-Type", "application/x-www-form-urlencoded"}},
                 form_encode(form));
}

HttpResponse HttpClient::post_multipart(std::string_view path, const Fields& form, const Fields& query) const {
  const MultipartBody mp = multipart_encode(form);
  return request("POST", with_query(path, query), {{"Content-Type", mp.content_type}}, mp.body);
}

HttpResponse HttpClient::request(std::string_view method, std::string_view target, const Fields& headers,
                                 std::string_view body) const {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host_ + ":" +
                    std::to_string(port_) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  return raw(req);
}

int HttpClient::send_all(std::string_view bytes) const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us; each blocking send or recv gets this limit afresh.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  if (::inet_pton(AF_INET, host_.c_str(), &sa.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("connect to " + host_ + ":" + std::to_string(port_) + " failed: " + std::strerror(err));
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The server may answer (413) and close before taking the whole body.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return fd;
}

namespace {
// Reads into `data`; false at the end of the connection. Throws on time-out.
bool read_some(int fd, std::string& data) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw std::runtime_error("HTTP request timed out");
    // A reset counts as the end too, so what arrived before it can still be parsed.
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    return true;
  }
}

// Closes the descriptor on every way out, including when parsing or reading throws.
struct Socket {
  int fd;
  ~Socket() { ::close(fd); }
};
}  // namespace

HttpResponse HttpClient::raw(std::string_view bytes) const {
  const Socket sock{send_all(bytes)};
  std::string data;
  for (;;) {
    // Parsing before each read returns as soon as the announced length is there, without waiting
    // for the server to close.
    if (auto res = parse_response(data, false)) return *res;
    if (!read_some(sock.fd, data)) break;
  }
  // The same bytes again, now with eof set: a body without a length is accepted, a truncated one
  // throws.
  if (auto res = parse_response(data, true)) return *res;
  throw std::runtime_error("incomplete HTTP response");
}

// The bytes sent must lead the server to close; if it keeps the connection open and idle,
// read_some throws on time-out.
std::string HttpClient::exchange(std::string_view bytes) const {
  const Socket sock{send_all(bytes)};
  std::string data;
  while (read_some(sock.fd, data)) {
  }
  return data;
}

}  // namespace mb_test
