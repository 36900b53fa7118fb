#pragma once
// One outgoing message, composed from the pieces the send route hands over,
// then submitted over SMTP (`send_email`) or rendered for the drafts folder.
// One object builds exactly one message; it belongs to one request and is
// used on the event-loop thread only.
//
// Structure: a multipart/mixed root whose header block is Content-Type,
// MIME-Version, then Subject, From, To, Cc, Bcc, Reply-to (each when set);
// its children in call order: one multipart/alternative (text/plain taken
// from the HTML, then the HTML) per `add_content`, one application/
// octet-stream part per `add_file`. Every part carries MIME-Version 1.0.
// Both renderings use CRLF line ends; a header line is folded only past the
// 998 octets that RFC 5322 allows.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "mime/gmime_ptr.h"
#include "oauth/token_source.h"

struct _GMimeMultipart;

class MySendEmail {
 public:
  MySendEmail();
  ~MySendEmail();
  MySendEmail(const MySendEmail&) = delete;
  MySendEmail& operator=(const MySendEmail&) = delete;

  void add_content(const std::string& content);
  // Reads the whole file now; throws (naming the path) when it cannot, when it
  // is not a regular file (a FIFO, a device such as /dev/zero, a folder:
  // checked on the opened descriptor, never blocking), or when the files of
  // this message would pass max_attached_bytes together. The name sent is
  // `file_name`, never anything taken from the path.
  void add_file(const std::string& file_path, const std::string& file_name);
  static constexpr std::size_t max_attached_bytes = 64 * 1024 * 1024;
  // `header`: subject, to, cc, bcc, replyto as the client sent them; `config`:
  // smtp_host, smtp_port (integer or digits), smtp_tls. Appends the fields, so
  // call it once per message.
  void add_msg_header(const std::string& account_name, const std::string& password,
                      const boost::json::object& header, const boost::json::object& config,
                      std::vector<std::string> receivers);

  // For an account that signs in with OAuth: AUTH XOAUTH2 with its bearer
  // token instead of the password (a refused token is renewed once).
  void sign_in_with(std::shared_ptr<mb::oauth::token_source> access_tokens) { access_tokens_ = std::move(access_tokens); }

  // Submits the message (without its Bcc field) from `account_name` to the
  // receivers. Completes when the server accepted it; throws with the reason
  // (connection, TLS, authentication, refused recipients or message) else.
  boost::asio::awaitable<void> send_email();

  // The message as the drafts folder keeps it: Bcc included.
  std::string draft_text() const;
  // The message as it is submitted: without the Bcc field.
  std::string submission_text() const;

 private:
  void construct_email_message();
  void append_header(const char* name, const std::string& wire_value);
  std::string render(bool keep_bcc) const;

  mb::mime::gobject_ptr<_GMimeMultipart> message_;
  boost::json::object config_;
  std::string account_name_;
  std::string password_;
  std::shared_ptr<mb::oauth::token_source> access_tokens_;
  std::vector<std::string> receivers_;
  std::size_t attached_bytes_ = 0;
};
