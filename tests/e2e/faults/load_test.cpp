// Many clients at once against one account: local lists, searches, message
// reads (stored and fetched on the spot), tags, a header batch and /test,
// all in flight together. Every request must come back with exactly one
// envelope before its deadline; the figures (latency, peak memory) are
// printed.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault_support.h"
#include "harness/mail_account.h"
#include "harness/mail_fixtures.h"

namespace {

namespace json = boost::json;
using namespace mb_test;
using namespace std::chrono_literals;

struct Request {
  std::string route;
  Fields fields;
  // What a correct reply looks like for this kind of request.
  int status;
  std::string errmsg;  // empty: any
};

TEST(Load, ConcurrentMixedRequestsEachGetOneEnvelopeInTime) {
  const int clients = long_tests() ? 500 : 100;
  MailAccount env;
  add_mail(env, "INBOX", numbered_messages(300));
  sync_titles(env, "INBOX");
  for (int i = 0; i < 10; ++i) env.call("/back_get_mail_content");  // the newest 40 have a body
  add_mail(env, "INBOX", numbered_messages(60, 301));                // left for the header batches

  const std::string& id = env.account_id();
  auto title = [&](int uid) { return title_id_of(env, "INBOX", uid); };
  std::vector<Request> requests;
  for (int i = 0; i < clients; ++i) {
    const int uid = 1 + (i * 37) % 300;
    switch (i % 8) {
      case 0: requests.push_back({"/test", {}, 1, ""}); break;
      case 1: requests.push_back({"/get_local_mail_list", {{"mail_box", "INBOX"}, {"index", std::to_string(1 + i % 3)}, {"size", "50"}}, 1, ""}); break;
      case 2: requests.push_back({"/select_all", {{"keyword", "主题:m" + std::to_string(uid)}}, 1, ""}); break;
      case 3: requests.push_back({"/select_all", {{"keyword", "全文:body of m" + std::to_string(uid)}}, 1, ""}); break;
      case 4: requests.push_back({"/get_mail_content", {{"title_id", title(uid)}}, 3, ""}); break;
      case 5: requests.push_back({"/get_mail_content", {{"title_id", title(300 - i % 40)}}, 3, ""}); break;
      case 6: requests.push_back({"/tag", {{"title_id", title(uid)}, {"op", i % 16 < 8 ? "seen" : "unseen"}}, 1, ""}); break;
      case 7: requests.push_back({"/back_get_mail_title", {{"mail_box", "INBOX"}}, 3, "单次同步完成"}); break;
    }
  }

  const uint16_t port = env.service().port();
  std::vector<double> millis(requests.size(), -1);
  std::vector<std::string> problems;
  std::mutex mu;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    threads.emplace_back([&, i] {
      Request& r = requests[i];
      r.fields.insert(r.fields.begin(), {{"mail_account_name", env.user()}, {"account_id", id}});
      ++ready;
      while (!go) std::this_thread::yield();
      const auto start = std::chrono::steady_clock::now();
      std::string problem;
      try {
        const json::object v = one_envelope(port, r.route, r.fields, 60s);
        millis[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (v.at("status") != r.status || (!r.errmsg.empty() && v.at("errmsg") != json::value(r.errmsg)))
          problem = r.route + ": " + json::serialize(v);
      } catch (const std::exception& e) {
        problem = e.what();
      }
      if (!problem.empty()) {
        std::lock_guard<std::mutex> lock(mu);
        problems.push_back(problem);
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  for (const auto& p : problems) ADD_FAILURE() << p;
  EXPECT_EQ(env.service().get("/test").json().at("data"), "ceshi") << "still serving afterwards";
  EXPECT_EQ(env.value("select count(*) from mail_title"), 360) << "the header batches stored the new mail once";
  EXPECT_EQ(env.value("select count(distinct uuid) from mail_title"), 360);

  // Latency by route and over all, of the requests that came back.
  std::map<std::string, std::vector<double>> by_route;
  for (std::size_t i = 0; i < requests.size(); ++i)
    if (millis[i] >= 0) {
      by_route[requests[i].route].push_back(millis[i]);
      by_route["all"].push_back(millis[i]);
    }
  ASSERT_FALSE(by_route["all"].empty());
  std::printf("%d concurrent requests in %.0f ms; peak RSS %ld KiB\n", clients, wall,
              proc_status_kib(env.service().pid(), "VmHWM"));
  for (auto& entry : by_route) {
    const std::string& route = entry.first;
    auto& times = entry.second;  // a name a lambda may capture under clang 14, unlike a structured binding
    std::sort(times.begin(), times.end());
    const auto at = [&](double q) { return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))]; };
    std::printf("  %-22s %3zu requests: p50 %7.1f ms, p99 %7.1f ms\n", route.c_str(), times.size(), at(0.5), at(0.99));
  }
}

}  // namespace
