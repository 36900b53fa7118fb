// /send_mail served by the real route object on a real store file (the
// process's own: mb_test::serve_on_process_store), sending through a real
// aiosmtpd (and, for read-back, on to Dovecot over LMTP).
#include <gmime/gmime.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handle/mail_handler_send.h"
#include "harness/dovecot.h"
#include "harness/process_store.h"
#include "harness/smtp_server.h"
#include "harness/temp_dir.h"
#include "mime/gmime_ptr.h"
#include "serivces/account_manager.h"

namespace {

namespace json = boost::json;
using mb::test::SmtpServer;

// Shared by the servers and the accounts registered on them. In the wrong_password case the
// account carries another password, so the server refuses the login.
const std::string sender_password = "s3cret";

// The server the sending account submits to; g++ warns about designated
// initializers that leave fields out, so the fields are set one by one.
SmtpServer::Options sender_server(bool auth = true, std::uint16_t lmtp_port = 0) {
  SmtpServer::Options options;
  options.auth = auth;
  options.user = "sender@example.test";
  options.password = sender_password;
  options.lmtp_port = lmtp_port;
  return options;
}

// A registered account whose SMTP setting points at `server`.
std::string register_account(const SmtpServer& server, const std::string& user,
                             const std::string& password) {
  mb_test::process_registry().updateAccount(std::make_shared<Account>(
      1, user, password, "localhost", server.port(), "localhost", 1, false, true, "example.test"));
  return user;
}

using Fields = std::map<std::string, std::optional<std::string>>;

// Turns the fields into the argument list the route receives. A nullopt field is left out
// altogether, which is not the same as sending it empty: missing_parts relies on this to reach the
// "is necessary" reply. as_object throws if the reply is not a JSON object, which fails the test.
json::object serve_send(const Fields& fields) {
  std::vector<std::pair<std::string, std::string>> args;
  for (const auto& [name, value] : fields) {
    if (value) args.emplace_back(name, *value);
  }
  return mb_test::serve_on_process_store<SendEmail>("/send_mail", args).as_object();
}

// A request that sends one HTML part and one attachment; `changes` replace
// fields (nullopt removes one).
Fields request(const std::string& account, const std::string& attachment, const Fields& changes = {}) {
  // file_path names the file on disk to read, while filename is a separate value carried in the
  // part.
  json::array parts{json::object{{"type", "text/html"}, {"content", "<p>hello &amp; welcome</p>"}},
                    json::object{{"type", "attachment"}, {"file_path", attachment}, {"filename", "报价单.txt"}}};
  // headers, parts and receivers are JSON texts inside plain string arguments, so they are
  // serialized here. Header recipients and receivers are independent: the envelope follows
  // receivers, so "[]" there gives nobody to send to although the headers still name three people.
  Fields f{{"mail_account_name", account},
           {"headers", json::serialize(json::object{{"subject", "季度报价"},
                                                    {"to", json::array{"a@example.test", "b@example.test"}},
                                                    {"bcc", "c@example.test"}})},
           {"parts", json::serialize(parts)},
           {"receivers", R"(["a@example.test","b@example.test","c@example.test"])"}};
  // Assignment through operator[] both overwrites a default and adds a field the defaults lack,
  // such as mode or draft. A nullopt stays in the map as an empty optional until serve_send skips
  // it.
  for (const auto& [name, value] : changes) f[name] = value;
  return f;
}

// One server and one set of files serve all tests of this suite, so the server's message list
// keeps growing. Each test therefore notes the count before its request and looks only at what
// comes after it.
class SendRoute : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new mb_test::TempDir();
    attachment_ = files_->file("quote.txt");
    std::ofstream(attachment_, std::ios::binary) << "price list\n";
    fifo_ = files_->file("pipe");
    ::mkfifo(fifo_.c_str(), 0600);
    // Sparse: 40 MiB of nothing on disk.
    large_ = files_->file("large.bin");
    mb_test::write_file(large_, "");
    // Two attachments of 40 MiB make 80 MiB, over the 64 MiB limit, while one alone stays under
    // it. The case thus shows that sizes are added up over the message, and that the same path
    // listed twice counts twice.
    std::filesystem::resize_file(large_, 40 * 1024 * 1024);
    server_ = new SmtpServer(sender_server());
  }
  static void TearDownTestSuite() {
    // The statics are raw pointers, so nothing else releases them. This runs once, after the last
    // test of the suite.
    delete server_;
    delete files_;
  }
  static inline mb_test::TempDir* files_ = nullptr;
  static inline SmtpServer* server_ = nullptr;
  static inline std::string attachment_;
  static inline std::string fifo_;
  static inline std::string large_;
};

// Parts that attach the files at `paths`.
std::string attaching(const std::vector<std::string>& paths) {
  // A valid HTML part comes first, so that a refusal can only be due to the attachments.
  json::array parts{json::object{{"type", "text/html"}, {"content", "x"}}};
  for (const auto& path : paths) parts.push_back(json::object{{"type", "attachment"}, {"file_path", path}, {"filename", "f"}});
  return json::serialize(parts);
}

// One request and what must come of it. An empty changes map sends the request() defaults
// unchanged, and an empty submissions list means that nothing may reach the server.
struct route_case {
  const char* label;
  Fields changes;
  int status;
  std::string errmsg;  // exact, or the start of it when it ends with "..."
  std::vector<std::vector<std::string>> submissions;  // envelope recipients of each
};

// The bcc receiver c is part of the envelope like the others, in the order given in receivers.
const std::vector<std::string> abc{"a@example.test", "b@example.test", "c@example.test"};

TEST_F(SendRoute, RepliesAndSubmissions) {
  // Built inside the test because the rows use fifo_, files_ and large_, which are set only when
  // the suite starts. Status 3 stands both for success and for most refusals, so errmsg and the
  // submissions are what tell the two apart.
  const route_case cases[] = {
      {"normal_mode_one_submission", {}, 3, "success", {abc}},
      {"single_mode_one_each", {{"mode", "single"}}, 3, "success",
       {{"a@example.test"}, {"b@example.test"}, {"c@example.test"}}},
      {"mode_in_capitals_is_not_single", {{"mode", "SINGLE"}}, 3, "success", {abc}},
      {"draft_0_sends", {{"draft", "0"}}, 3, "success", {abc}},
      {"draft_2_sends", {{"draft", "2"}}, 3, "success", {abc}},
      {"draft_not_integer", {{"draft", "yes"}}, 3, "draft must be an integer", {}},
      {"single_mode_no_receivers", {{"mode", "single"}, {"receivers", "[]"}}, 3, "success", {}},
      {"normal_mode_no_receivers", {{"receivers", "[]"}}, 3, "no recipients to send to", {}},
      {"empty_subject", {{"headers", R"({"subject":"","to":"a@example.test"})"}}, 0, "请输入主题", {}},
      {"null_subject", {{"headers", R"({"subject":null,"to":"a@example.test"})"}}, 0, "请输入主题", {}},
      {"no_subject_key", {{"headers", R"({"to":"a@example.test"})"}}, 3, "headers has no subject", {}},
      {"headers_not_json", {{"headers", "{subject:"}}, 3, "headers is not valid JSON...", {}},
      {"unreadable_attachment",
       {{"parts", R"([{"type":"text/html","content":"x"},{"type":"attachment","file_path":"/nonexistent/f.pdf","filename":"f.pdf"}])"}},
       3, "cannot open attachment /nonexistent/f.pdf...", {}},
      // Only regular files, checked on the opened descriptor without blocking:
      // a FIFO with no writer and /dev/zero would hold the service forever.
      {"fifo_attachment", {{"parts", attaching({fifo_})}}, 3, "attachment " + fifo_ + " is not a regular file", {}},
      {"device_attachment", {{"parts", attaching({"/dev/zero"})}}, 3, "attachment /dev/zero is not a regular file", {}},
      {"folder_attachment", {{"parts", attaching({files_->path().string()})}}, 3,
       "attachment " + files_->path().string() + " is not a regular file", {}},
      {"attachments_over_64_MiB_together", {{"parts", attaching({large_, large_})}}, 3,
       "attachment " + large_ + " would take the message's files over 64 MiB", {}},
      {"part_without_type", {{"parts", R"([{"content":"x"}])"}}, 3, "a part has no type", {}},
      {"text_plain_only_still_sent", {{"parts", R"([{"type":"text/plain","content":"x"}])"}}, 3, "success", {abc}},
      {"receiver_with_line_break", {{"receivers", R"(["a@example.test\r\nRCPT TO:<x@evil.test>"])"}}, 3,
       "a receiver address holds a line break", {}},
      {"unregistered_account", {{"mail_account_name", "nobody@example.test"}}, 3, "请先登录", {}},
      {"missing_parts", {{"parts", std::nullopt}}, 0, "argument 'parts' is necessary", {}},
  };
  const std::string account = register_account(*server_, "sender@example.test", sender_password);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Taken before the request, so that messages of earlier rows and tests are not counted for
    // this one.
    std::size_t before = server_->messages().size();
    json::object reply = serve_send(request(account, attachment_, c.changes));
    EXPECT_EQ(reply.at("status"), c.status);
    std::string errmsg(reply.at("errmsg").as_string());
    // For example "headers is not valid JSON..." loses its last three characters, and the reply
    // has to begin with the rest. The full reply is printed on a mismatch.
    if (c.errmsg.ends_with("...")) {
      EXPECT_TRUE(errmsg.starts_with(c.errmsg.substr(0, c.errmsg.size() - 3))) << errmsg;
    } else {
      EXPECT_EQ(errmsg, c.errmsg);
    }
    // data is null for successes and refusals alike.
    EXPECT_TRUE(reply.at("data").is_null());
    // Read straight after the reply with no waiting, so the check relies on a submission being
    // recorded before the route answers. Comparing the whole list checks the number of
    // submissions, their order and the recipients of each: one list of three in normal mode, three
    // lists of one in single mode.
    auto all = server_->messages();
    std::vector<std::vector<std::string>> envelopes;
    for (std::size_t i = before; i < all.size(); ++i) envelopes.push_back(all[i].rcpt_tos);
    EXPECT_EQ(envelopes, c.submissions);
  }
}

// Whatever becomes of the draft, asking for one never sends the message.
TEST_F(SendRoute, DraftSendsNothing) {
  // Registered again in each test, because other tests point the same name at servers of their
  // own.
  const std::string account = register_account(*server_, "sender@example.test", sender_password);
  std::size_t before = server_->messages().size();
  // mode=single is set as well, so the draft flag has to win over the mode that would otherwise
  // submit three times.
  json::object reply = serve_send(request(account, attachment_, {{"draft", "1"}, {"mode", "single"}}));
  // A sent message also replies 3, so it is the unchanged message count below that proves nothing
  // went out.
  EXPECT_EQ(reply.at("status"), 3);
  EXPECT_EQ(server_->messages().size(), before);
}

// The message of a submission read back with GMime: its parts' types and the
// attachment's decoded bytes.
struct read_back {
  // Direct children of the root only: a nested multipart/alternative is one entry and its own
  // parts are not listed. Stays empty when the text cannot be parsed or the root is not a
  // multipart.
  std::vector<std::string> child_types;
  // Filled from a part that is not text; with several such parts the last one would remain.
  std::string attachment;
  bool has_bcc = false;
};

// Parses the text, then walks the root's direct children. On a parse failure it returns an empty
// result instead of stopping, so callers should check child_types too: has_bcc is also false for a
// message that was never parsed.
read_back read_message(const std::string& text) {
  // GMime has to be initialized before any of its other functions is called.
  mb::mime::ensure_initialized();
  auto stream = mb::mime::adopt(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  auto parser = mb::mime::adopt(g_mime_parser_new_with_stream(stream.get()));
  auto message = mb::mime::adopt(g_mime_parser_construct_message(parser.get(), nullptr));
  read_back out;
  if (!message) return out;
  out.has_bcc = g_mime_object_get_header(GMIME_OBJECT(message.get()), "Bcc") != nullptr;
  // The root, its children and their content types are borrowed from the message, so unlike the
  // objects created here they are not adopted. They stay valid while message lives.
  GMimeObject* root = g_mime_message_get_mime_part(message.get());
  if (root == nullptr || !GMIME_IS_MULTIPART(root)) return out;
  for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(root)); ++i) {
    GMimeObject* child = g_mime_multipart_get_part(GMIME_MULTIPART(root), i);
    GMimeContentType* type = g_mime_object_get_content_type(child);
    out.child_types.push_back(std::string(g_mime_content_type_get_media_type(type)) + "/" +
                              g_mime_content_type_get_media_subtype(type));
    // A text part is a GMimePart too in GMime's type hierarchy, so it needs excluding by name. A
    // nested multipart fails the first test.
    if (GMIME_IS_PART(child) && !GMIME_IS_TEXT_PART(child)) {
      auto bytes = mb::mime::adopt(g_mime_stream_mem_new());
      // Writing the data wrapper undoes the transfer encoding, so the bytes can be compared with
      // the file's own content even if the part travelled as base64.
      g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(child)), bytes.get());
      GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(bytes.get()));
      // The array belongs to the memory stream, so it is copied out before bytes goes out of
      // scope. The explicit length keeps any NUL bytes.
      out.attachment.assign(reinterpret_cast<const char*>(array->data), array->len);
    }
  }
  return out;
}

TEST_F(SendRoute, SingleModeGivesEveryReceiverTheWholeBody) {
  const std::string account = register_account(*server_, "sender@example.test", sender_password);
  std::size_t before = server_->messages().size();
  json::object reply = serve_send(request(account, attachment_, {{"mode", "single"}}));
  ASSERT_EQ(reply.at("errmsg"), "success");
  auto all = server_->messages();
  // Stops the test on a wrong count, and three new messages are needed for the loop below to check
  // every receiver's copy.
  ASSERT_EQ(all.size() - before, 3u);
  for (std::size_t i = before; i < all.size(); ++i) {
    read_back m = read_message(all[i].data);
    // The request names a single text/html part, yet it arrives inside a multipart/alternative,
    // with the attachment next to it as the second child.
    EXPECT_EQ(m.child_types, (std::vector<std::string>{"multipart/alternative", "application/octet-stream"}));
    EXPECT_EQ(m.attachment, "price list\n");
    EXPECT_FALSE(m.has_bcc);
    // The To field comes from the headers argument and not from the envelope: even the copy sent
    // to c names a and b. The addresses are joined by a comma without a blank.
    EXPECT_NE(all[i].data.find("To: a@example.test,b@example.test\r\n"), std::string::npos);
  }
}

// Failures of the submission itself reach the client with the server's reason.
TEST(SendRouteFailures, CarryTheReason) {
  mb_test::TempDir files;
  // An existing regular file, so the attachment cannot be the cause of the failure and the request
  // gets as far as the login.
  const std::string empty = files.file("empty.txt");
  mb_test::write_file(empty, "");
  const struct {
    const char* label;
    // With false, the account still has the right password, which leaves the missing
    // authentication as the one cause.
    bool server_auth;
    std::string password;
    std::string reason;
  } cases[] = {
      {"wrong_password", true, "not-the-password", "SMTP authentication failed: 535"},
      {"server_without_auth", false, sender_password, "SMTP server offers no usable authentication"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A server per case, because authentication is fixed in the options it starts with.
    SmtpServer server(sender_server(c.server_auth));
    const std::string account = register_account(server, "sender@example.test", c.password);
    json::object reply = serve_send(request(account, empty));
    EXPECT_EQ(reply.at("status"), 3);
    std::string errmsg(reply.at("errmsg").as_string());
    EXPECT_TRUE(errmsg.starts_with(c.reason)) << errmsg;
    // The reason is passed on to the client, but the password used must not appear anywhere in it.
    EXPECT_EQ(errmsg.find(c.password), std::string::npos);
    EXPECT_TRUE(server.messages().empty());
  }
}

// Through to the mailboxes: the submission goes on over LMTP into Dovecot,
// and each receiver reads the message back over IMAP, without a Bcc field.
TEST(SendRouteDelivery, NormalModeReachesEveryMailboxWithoutBcc) {
  auto& dovecot = mb::test::Dovecot::shared();
  std::vector<std::string> receivers;
  // Fresh users start with empty mailboxes on the shared Dovecot, so the count of exactly one
  // message below holds whatever other tests delivered.
  for (int i = 0; i < 3; ++i) receivers.push_back(dovecot.unique_user("pw"));
  SmtpServer server(sender_server(true, dovecot.lmtp_port()));
  const std::string account = register_account(server, "sender@example.test", sender_password);
  json::array to{receivers[0], receivers[1]};
  // The third user is named in bcc and receivers but not in to, so that mailbox gets the message
  // through the envelope alone.
  Fields changes{{"headers", json::serialize(json::object{{"subject", "季度报价"}, {"to", to}, {"bcc", receivers[2]}})},
                 {"receivers", json::serialize(json::array(receivers.begin(), receivers.end()))},
                 {"parts", R"([{"type":"text/html","content":"<p>hello</p>"}])"}};
  // /dev/null is never opened: changes replaces the whole parts field that would have named it.
  json::object reply = serve_send(request(account, "/dev/null", changes));
  ASSERT_EQ(reply.at("errmsg"), "success") << server.log();
  auto spooled = server.messages();
  ASSERT_EQ(spooled.size(), 1u);
  // One submission carries all three recipients, bcc included.
  EXPECT_EQ(spooled[0].rcpt_tos, receivers);
  for (const auto& user : receivers) {
    SCOPED_TRACE(user);
    mb::test::ImapSeeder imap(dovecot.plain_port(), user, "pw");
    ASSERT_EQ(imap.uids("INBOX").size(), 1u);
    // PEEK fetches the header without marking the message as seen.
    std::string fetched = imap.command("SELECT INBOX") + imap.command("UID FETCH 1:* (BODY.PEEK[HEADER])");
    // The Chinese subject has to travel as a UTF-8 base64 encoded word.
    EXPECT_NE(fetched.find("Subject: =?utf-8?b?"), std::string::npos);
    // The leading line break makes this match a field name at the start of a line, not the letters
    // inside some other value.
    EXPECT_EQ(fetched.find("\r\nBcc:"), std::string::npos);
  }
}

}  // namespace
