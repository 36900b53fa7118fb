// The CRM's questions, /get_match_address_ist and /get_company_related_email,
// over real HTTP against rows written into the service's own store file.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <set>
#include <string>
#include <vector>

#include "store_writer.h"

namespace {

using listing_test::call;
using listing_test::now;
using listing_test::StoreWriter;
using listing_test::Title;
namespace json = boost::json;

// In seconds (180 * 86400). The fixture places titles around this age to test both sides of the
// limit.
constexpr int64_t kWindow = 15552000;  // 180 days

// Collects entries from up to but not including to as a set, so the order inside a section is not
// pinned. Repeats collapse in a set, so callers check the list's size as well. at() throws when
// the list is too short.
std::set<std::string> texts(const json::array& list, size_t from, size_t to) {
  std::set<std::string> out;
  for (size_t i = from; i < to; ++i) out.emplace(list.at(i).as_string());
  return out;
}

TEST(MatchAddress, SendersThenReceiversOfTheUsersAccounts) {
  mb_test::Service svc;
  StoreWriter w(svc.db_path());
  const int64_t one = w.account(7, "me@qq.com");
  const int64_t two = w.account(7, "me2@163.com", "163.com");
  const int64_t stranger = w.account(8, "zed@qq.com");
  // In these titles the receiver comes before the sender, so here Ann is the sender. The null time
  // does not keep a title out of address matching.
  w.title({"INBOX", 1, "s", "me@qq.com", "Ann <ann@x.com>", nullptr, one});
  w.title({"INBOX", 2, "s", "Bob <bob@X.com>", "Ann <ann@x.com>", nullptr, one});
  w.title({"Sent Messages", 3, "s", "Ann <ann@x.com>", "me2@163.com", nullptr, two});
  // Both addresses match the keyword, but the account belongs to user 8, so neither may show up
  // for user 7.
  w.title({"INBOX", 4, "s", "zed@x.com", "zed@x.com", nullptr, stranger});

  const json::value reply = call(svc, "/get_match_address_ist", {{"mail_user_id", "7"}, {"keyword", "X.COM"}});
  ASSERT_EQ(reply.at("status"), 1) << json::serialize(reply);
  EXPECT_EQ(reply.at("errmsg"), "返回了写东西");
  const json::array& data = reply.at("data").as_array();
  ASSERT_EQ(data.size(), 3u) << json::serialize(data);
  // Each distinct sender once, then each distinct receiver: a text found on
  // both sides is listed twice.
  EXPECT_EQ(texts(data, 0, 1), (std::set<std::string>{"Ann <ann@x.com>"}));
  EXPECT_EQ(texts(data, 1, 3), (std::set<std::string>{"Bob <bob@X.com>", "Ann <ann@x.com>"}));

  // The typed prefix is matched literally too.
  for (const char* wildcard : {"%", "_", "a_n"}) {
    // As a wildcard, "a_n" would match "ann" and "%" would match everything, so an empty list
    // proves the keyword is escaped.
    const auto literal = svc.post("/get_match_address_ist", {{"mail_user_id", "7"}, {"keyword", wildcard}});
    EXPECT_EQ(literal.body, R"({"status": 1, "errmsg": "返回了写东西", "data": []})") << wildcard;
  }

  // A user without accounts gets a success with an empty list, not an error.
  const auto nobody = svc.post("/get_match_address_ist", {{"mail_user_id", "99"}, {"keyword", "x"}});
  EXPECT_EQ(nobody.body, R"({"status": 1, "errmsg": "返回了写东西", "data": []})");
}

class CompanyStore : public testing::Test {
 protected:
  void SetUp() override {
    const int64_t one = w.account(7, "me@qq.com");
    const int64_t two = w.account(7, "me2@163.com", "163.com");
    const int64_t stranger = w.account(8, "zed@qq.com");
    // Read once, so that all ages share one base. The service's clock has moved on by the time of
    // a request, which only makes the titles older.
    const int64_t t = now();
    sent_recent = w.title({"&XfJT0ZAB-", 1, "offer", "Client <buyer@acme.com>", "me@qq.com", t - 100, one});
    received = w.title({"INBOX", 2, "order", "me2@163.com", "sales@acme.com", t - 1000, two});
    // at the threshold or older, or without a time: never listed
    w.title({"&XfJT0ZAB-", 3, "old", "buyer@acme.com", "me@qq.com", t - kWindow, one});
    w.title({"&XfJT0ZAB-", 4, "undated", "buyer@acme.com", "me@qq.com", nullptr, one});
    // Two minutes inside the window, so the title still counts if the test runs slowly.
    sent_edge = w.title({"&XfJT0ZAB-", 5, "edge", "buyer@acme.com", "me@qq.com", t - kWindow + 120, one});
    // Recent and matching on both addresses: only the account's owner keeps it out.
    w.title({"INBOX", 6, "other user", "buyer@acme.com", "sales@acme.com", t - 10, stranger});
    w.title({"INBOX", 7, "unrelated", "me@qq.com", "other@else.com", t, one});
    // Two contents for one title, so that title is expected as two rows.
    w.content(sent_recent, "first plain", "<p>first</p>");
    w.content(sent_recent, "second plain", nullptr);
  }

  // A row as the route gives it: the title's fields, then html and plain.
  json::object row(int64_t title_id, json::value html, json::value plain) {
    const json::object title = w.title_record(title_id);
    json::object r;
    for (const char* key : {"uuid", "from", "to", "mail_box", "date", "gm_time"}) r[key] = title.at(key);
    r["html"] = std::move(html);
    r["plain"] = std::move(plain);
    return r;
  }

  // The service must be declared before the writer, whose initializer asks it for the store's
  // path. googletest builds a new fixture for each test, so no rows carry over.
  mb_test::Service svc;
  StoreWriter w{svc.db_path()};
  int64_t sent_recent = 0, received = 0, sent_edge = 0;
};

TEST_F(CompanyStore, SentAndReceivedOfTheLast180Days) {
  // Arrays compare in order: the newer title comes first, once per content, then the edge title. A
  // title without content is still listed, with null html and plain.
  const json::array sent = {row(sent_recent, "<p>first</p>", "first plain"), row(sent_recent, nullptr, "second plain"),
                            row(sent_edge, nullptr, nullptr)};
  const json::array got = {row(received, nullptr, nullptr)};
  struct Case {
    const char* emails;
    const char* userid;
    json::array faxin, shouxin;
  };
  // Each case gives the addresses, the user, then the expected sent and received rows. An empty
  // address list is valid and yields two empty arrays.
  const std::vector<Case> cases = {
      {R"(["buyer@acme.com", "sales@acme.com"])", "7", sent, got},
      {R"(["BUYER@acme.com"])", "7", sent, {}},
      {R"(["sales@acme.com"])", "7", {}, got},
      {"[]", "7", {}, {}},
      // Addresses match literally: a wildcard or an empty address matches nothing.
      {R"(["%"])", "7", {}, {}},
      {R"(["_uyer@acme.com", "sales@acme.co_"])", "7", {}, {}},
      {R"([""])", "7", {}, {}},
      {R"(["\\"])", "7", {}, {}},
      {R"(["buyer@acme.com"])", "99", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.emails) + " user " + c.userid);
    const json::value reply = call(svc, "/get_company_related_email", {{"emails", c.emails}, {"userid", c.userid}});
    ASSERT_EQ(reply.at("status"), 1) << json::serialize(reply);
    EXPECT_EQ(reply.at("errmsg"), "");
    EXPECT_EQ(reply.at("data"), (json::object{{"faxin", c.faxin}, {"shouxin", c.shouxin}}))
        << json::serialize(reply.at("data"));
  }
  // Row fields in their fixed order.
  const json::value reply = call(svc, "/get_company_related_email", {{"emails", "[\"acme\"]"}, {"userid", "7"}});
  // Boost.JSON ignores member order when comparing objects, so the order needs its own check. The
  // request's "acme" also shows that part of an address is enough to match.
  std::vector<std::string> keys;
  for (const auto& member : reply.at("data").at("faxin").at(0).as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "from", "to", "mail_box", "date", "gm_time", "html", "plain"}));
}

TEST_F(CompanyStore, EmailsThatAreNotAnAddressListFail) {
  // In turn: not JSON, an unclosed array, an object, and an array whose element is not a string.
  // Each must give status 0 and null data, unlike the valid "[]".
  for (const char* emails : {"buyer@acme.com", "[\"buyer@acme.com\"", "{\"a\": 1}", "[1]"}) {
    SCOPED_TRACE(emails);
    const json::value reply = call(svc, "/get_company_related_email", {{"emails", emails}, {"userid", "7"}});
    EXPECT_EQ(reply.at("status"), 0);
    EXPECT_FALSE(reply.at("errmsg").as_string().empty());
    EXPECT_TRUE(reply.at("data").is_null());
  }
}

}  // namespace
