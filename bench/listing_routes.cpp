// Listing and search routes on a real user's store: 100,000 titles over 20
// folders and 5 accounts, 30,000 content records, Chinese and English mail.
// Prints p50/p95 per route over HTTP (the real binary) and, for the floor, the
// same statements with the same values run by the sqlite3 command-line tool.
//
//   bench_listing_routes [--keep DIR]     (DIR: leave the generated store there)
//
// Figures only; nothing here fails on a time.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "config/config.h"
#include "db/create_db.h"
#include "db/fields.h"
#include "sql_statement.h"
#include "db/list_queries.h"
#include "harness/process_usage.h"
#include "harness/service.h"
#include "harness/temp_dir.h"
#include "json/writer.h"
#include "sqlite/sqlite.h"

namespace json = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
using bench::Statement;
using bench::select_text;
using bench::sql_literal;

// The newest kContents of these titles also get a body record, that is i from 70,000 to 99,999 in
// `generate`.
constexpr int kTitles = 100000;
constexpr int kContents = 30000;
// The LL makes the products 64-bit: `generate` multiplies this by a title's index before dividing,
// which reaches about 9.5e12, far beyond 32 bits.
constexpr int64_t kSpanSeconds = 3LL * 365 * 86400;  // three years of mail
// Two forms in `main` write this id out as "7" (/get_match_address_ist and
// /get_company_related_email); change them together with it.
constexpr int kUser = 7;

// splitmix64: the same store on every machine and every run.
struct Rng {
  uint64_t s;
  // One stream feeds the whole store, so adding, removing or reordering a single draw changes
  // everything generated after it.
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // `n` must not be zero, since it is the divisor. The result lies in 0..n-1; the modulo's bias is
  // negligible for the small ranges used here.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  template <class T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }
};

// `generate` inserts these in order and takes the account at index a to have id a + 1. kHosts runs
// parallel to this array and is indexed by the same a.
const char* const kAccounts[] = {"zhang.wei@qq.com", "li.na@163.com", "john.smith@gmail.com", "wang.fang@126.com",
                                 "emma.brown@outlook.com"};
const char* const kHosts[] = {"qq.com", "163.com", "gmail.com", "126.com", "outlook.com"};
// Raw names as servers list them, with the share of an account's mail in each.
const char* const kFolders[] = {"INBOX", "&XfJT0ZAB-", "&g0l6P3ux-", "&XfJSIJZk-"};
// Parallel to kFolders, in percent. The sum must stay 100, because `generate` walks this array
// with a roll of 0..99 and has no other bound.
const int kFolderWeight[] = {62, 25, 3, 10};

// The four name arrays hold ten entries apiece and share one index, drawn with below(10) in
// `make_correspondents`: the name at n belongs to the local part at n.
const char* const kCnNames[] = {"张伟", "王芳", "李娜", "刘洋", "陈杰", "杨静", "赵磊", "黄敏", "周涛", "吴霞"};
const char* const kCnPinyin[] = {"zhang.wei", "wang.fang", "li.na", "liu.yang", "chen.jie",
                                 "yang.jing", "zhao.lei", "huang.min", "zhou.tao", "wu.xia"};
const char* const kEnNames[] = {"John Carter", "Emma Wilson", "Liam Baker", "Olivia Reed", "Noah Price",
                                "Ava Turner", "Lucas Gray", "Mia Brooks", "Ethan Ward", "Sofia Hayes"};
const char* const kEnLocal[] = {"john.carter", "emma.wilson", "liam.baker", "olivia.reed", "noah.price",
                                "ava.turner", "lucas.gray", "mia.brooks", "ethan.ward", "sofia.hayes"};
// acme.com has to stay in this list: `generate` picks the addresses for the company route by that
// domain. One domain in 20 over 2000 correspondents gives about 100 of them.
const char* const kDomains[] = {"acme.com",    "globex.cn",     "initech.de", "hooli.io",   "umbrella.jp",
                                "qq.com",      "163.com",       "126.com",    "sina.com",   "gmail.com",
                                "yahoo.com",   "outlook.com",   "huawei.com", "alibaba-inc.com", "sz-led.cn",
                                "nbvalve.com", "tradehub.hk",   "vertex.us",  "orbit.co.uk", "sunpower.cn"};
const char* const kCnProducts[] = {"LED灯带", "不锈钢阀门", "太阳能板", "塑料颗粒", "光纤模块", "锂电池", "包装纸箱"};
const char* const kEnProducts[] = {"LED strips", "steel valves", "solar panels", "PET resin", "fiber modules",
                                   "Li-ion cells", "carton boxes"};
// `subject` passes these to snprintf as formats. One with %s gets the product and then the number,
// so %s must come before %d; one without %s gets just a number. Any other conversion would read
// the wrong argument.
const char* const kCnSubjects[] = {"关于%s报价的确认", "%s订单发货通知 #%d", "回复：%s样品测试结果", "会议纪要：%d月销售复盘",
                                   "发票已开具 - 合同%d", "请查收%s规格书"};
const char* const kEnSubjects[] = {"Quotation for %s - PO %d", "Re: Shipment schedule %d", "Invoice %d attached",
                                   "Meeting notes: Q%d review", "Fwd: %s samples", "[Newsletter] Weekly update %d"};
const char* const kCnLines[] = {"您好，附件是最新的报价单，请查收。", "我们已经安排发货，预计下周到港。", "请确认付款条件和交货期。",
                                "样品测试结果良好，客户希望尽快下单。", "如有任何问题，请随时与我联系。", "合同已盖章，扫描件见附件。"};
const char* const kEnLines[] = {"Please find the updated quotation attached.", "The goods will ship next Monday from Ningbo.",
                                "Could you confirm the payment terms and lead time?", "Samples passed the drop test without issue.",
                                "Let me know if you need anything else from our side.", "The signed contract is attached for your records."};

struct Correspondent {
  std::string header;   // as it stands in From/To
  std::string address;  // the bare address
};

// The running number i goes into the local part, so no two addresses are equal even when name and
// domain repeat: name 1 at i = 37 gives wang.fang37 or emma.wilson37.
std::vector<Correspondent> make_correspondents(Rng& rng) {
  std::vector<Correspondent> out;
  for (int i = 0; i < 2000; ++i) {
    const bool chinese = rng.below(2) == 0;
    const size_t n = rng.below(10);
    const std::string local = std::string(chinese ? kCnPinyin[n] : kEnLocal[n]) + std::to_string(i);
    const std::string address = local + "@" + rng.pick(kDomains);
    std::string header;
    // Three header shapes, so that address parsing meets variety: one in ten is the bare address,
    // one in ten has a quoted name, the other eight have a plain name before the angle brackets.
    switch (rng.below(10)) {
      case 0: header = address; break;
      case 1: header = "\"" + std::string(chinese ? kCnNames[n] : kEnNames[n]) + "\" <" + address + ">"; break;
      default: header = std::string(chinese ? kCnNames[n] : kEnNames[n]) + " <" + address + ">"; break;
    }
    out.push_back({header, address});
  }
  return out;
}

std::string subject(Rng& rng) {
  char buf[256];
  // Four digits, 1000 to 9999. Formats with a product show it whole; the others reduce it to a
  // small number below.
  const int n = static_cast<int>(rng.below(9000) + 1000);
  if (rng.below(2) == 0) {
    const char* fmt = rng.pick(kCnSubjects);
    // A format with %s alone leaves n unused, which printf permits. Without %s the number becomes
    // 1..12, to suit a month: n = 5003 gives 5003 % 12 + 1 = 12.
    if (std::string_view(fmt).find("%s") != std::string_view::npos) std::snprintf(buf, sizeof buf, fmt, rng.pick(kCnProducts), n);
    else std::snprintf(buf, sizeof buf, fmt, n % 12 + 1);
  } else {
    const char* fmt = rng.pick(kEnSubjects);
    // Same scheme as the Chinese branch, but the number becomes 1..4 to suit a quarter: n = 5003
    // gives 5003 % 4 + 1 = 4, hence "Q4".
    if (std::string_view(fmt).find("%s") != std::string_view::npos) std::snprintf(buf, sizeof buf, fmt, rng.pick(kEnProducts), n);
    else std::snprintf(buf, sizeof buf, fmt, n % 4 + 1);
  }
  return buf;
}

std::string date_text(int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0800", &tm);
  return buf;
}

// Values go to the placeholders in order. They must be null, a signed integer or a string: an
// unsigned value would fall through to get_string, which requires a string. That is why callers
// cast size_t to int64_t.
void bind_all(mb::sqlite::statement& st, const std::vector<json::value>& values) {
  int i = 1;
  for (const json::value& v : values) {
    if (v.is_null()) st.bind_null(i);
    else if (v.is_int64()) st.bind_int64(i, v.get_int64());
    else st.bind_text(i, v.get_string());
    ++i;
  }
}

struct Generated {
  // Taken once, in epoch seconds. The titles' times and the cut-off in `main` both count back from
  // it, so the share of titles inside the cut-off stays the same whenever the bench runs.
  int64_t now = 0;
  int64_t sample_title = 0;  // an INBOX title of account 1, for the contact routes
  // At most two. Their number also shapes the SQL of the company route in `main`.
  std::vector<std::string> company_addresses;
};

// The store as years of synchronisation leave it: titles interleaved across
// folders in arrival order, UIDs rising per folder, bodies for the newest
// titles (the body batch takes the highest UIDs first).
Generated generate(const std::string& user_dir) {
  // Neither create_db nor config::db_path takes a directory here, so it has to be set before both.
  config::set_user_path(user_dir);
  create_db();
  Rng rng{20261215};
  Generated g;
  g.now = static_cast<int64_t>(std::time(nullptr));
  const std::vector<Correspondent> people = make_correspondents(rng);

  mb::sqlite::connection db(config::db_path(), mb::sqlite::open_mode::read_write, 5000);
  // One transaction around about 130,000 inserts; otherwise SQLite would commit every insert by
  // itself, which is far slower. The service is started after the commit and so finds the full
  // store.
  db.exec("begin");
  // Titles, folders and routes refer to accounts by id a + 1, which relies on this insertion order
  // and on an empty mail_account table at the start.
  for (size_t a = 0; a < std::size(kAccounts); ++a) {
    auto st = db.prepare(
        "insert into mail_account (\"mail_user_id\", \"mail_account_name\", \"mail_account_psd\", "
        "\"mail_setting_host\") values (?, ?, 'secret', ?)");
    bind_all(st, {kUser, kAccounts[a], kHosts[a]});
    st.run();
    for (const char* folder : kFolders) {
      auto b = db.prepare(
          "insert into mail_box (\"mail_count\", \"account_id\", \"mail_box_en\", \"mail_box_cn\") values (0, ?, ?, ?)");
      bind_all(b, {static_cast<int64_t>(a + 1), folder, folder});
      b.run();
    }
  }
  const std::string title_sql = (
      "insert into mail_title (\"msg_id\", \"uuid\", \"mail_box\", \"subject\", \"to\", \"cc\", \"bcc\", \"from\", "
      "\"date\", \"gm_time\", \"tag\", \"mail_uid_id\") values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  const std::string content_sql =
      "insert into mail_content (\"content\", \"title_id\", \"plain\", \"html\", \"attachments\") values ('', ?, ?, ?, ?)";
  // The last UID given out, per account and folder; zero means none yet.
  int64_t next_uid[std::size(kAccounts)][std::size(kFolders)] = {};
  for (int i = 0; i < kTitles; ++i) {
    const size_t a = rng.below(std::size(kAccounts));
    size_t f = 0;
    // Subtracts weights until the roll fits. A roll of 90 becomes 28 after INBOX (62), 3 after the
    // second folder (25) and 0 after the third (3), and so ends in the fourth.
    for (int roll = static_cast<int>(rng.below(100)); roll >= kFolderWeight[f]; roll -= kFolderWeight[f]) ++f;
    // Steps of 1 to 3 keep UIDs strictly rising inside a folder but leave gaps, for instance 2, 3,
    // 6.
    const int64_t uid = (next_uid[a][f] += 1 + static_cast<int64_t>(rng.below(3)));
    // Titles stand about 946 s apart (94,608,000 / 100,000) and the random part stays below 600 s,
    // so times rise strictly with i and the last one still lies before `now`. Multiplying before
    // dividing keeps the spacing even.
    const int64_t t = g.now - kSpanSeconds + kSpanSeconds * i / kTitles + static_cast<int64_t>(rng.below(600));
    const Correspondent& peer = people[rng.below(people.size())];
    // Indexes 1 and 2 of kFolders hold mail the account sent: there the peer becomes the recipient
    // and the account the sender. Reordering kFolders breaks this.
    const bool outgoing = f == 1 || f == 2;
    std::string to = outgoing ? peer.header : kAccounts[a];
    // About a quarter of the outgoing titles get a second recipient, so "to" can hold a
    // comma-separated list.
    if (outgoing && rng.below(4) == 0) to += ", " + people[rng.below(people.size())].header;
    const std::string from = outgoing ? kAccounts[a] : peer.header;
    auto title = db.prepare(title_sql);  // a statement runs once: no reset in our wrapper
    // Two columns hold other things than their names suggest: "uuid" gets the UID within the
    // folder and "mail_uid_id" the account id. The braces also fix the order of the random draws,
    // since list elements are evaluated left to right: the subject first, then the one-in-five
    // chance of an unseen mail.
    bind_all(title, {json::string("<" + std::to_string(i) + "." + std::to_string(t) + "@" + kHosts[a] + ">"), uid,
                     kFolders[f], json::string(subject(rng)), json::string(to), "", "", json::string(from),
                     json::string(date_text(t)), t, rng.below(5) == 0 ? "[]" : "[\"\\\\Seen\"]",
                     static_cast<int64_t>(a + 1)});
    title.run();
    // Must be read before the content insert below, which would replace it with the id of its own
    // row.
    const int64_t title_id = db.last_insert_rowid();
    // Overwritten on every match, so it ends as the newest INBOX title of account 1, one that
    // arrived late enough to have a body too.
    if (a == 0 && f == 0) g.sample_title = title_id;

    if (i >= kTitles - kContents) {
      std::string plain;
      const bool chinese = rng.below(2) == 0;
      const size_t lines = 4 + rng.below(20);
      for (size_t l = 0; l < lines; ++l) plain += std::string(chinese ? rng.pick(kCnLines) : rng.pick(kEnLines)) + "\n";
      std::string html = "<html><body><div style=\"font-family:Arial\">";
      // Turns each line of `plain` into a paragraph. Every line was added with a trailing newline,
      // so find succeeds as long as p is inside the text, and the loop ends when p reaches its
      // size.
      for (size_t p = 0, q; p < plain.size(); p = q + 1) {
        q = plain.find('\n', p);
        html += "<p>" + plain.substr(p, q - p) + "</p>";
      }
      html += "<p>--<br>" + from + "</p></div></body></html>";
      json::array attachments;
      // One body in five lists an attachment. Only the record is made; nothing is written at its
      // path.
      if (rng.below(5) == 0) {
        const std::string name = chinese ? std::string(rng.pick(kCnProducts)) + "报价单.pdf" : "invoice_" + std::to_string(i) + ".pdf";
        attachments.push_back({{"name", name},
                               {"path", user_dir + "/attachment/" + std::to_string(title_id) + "_" + name},
                               {"size", static_cast<int64_t>(20000 + rng.below(900000))}});
      }
      auto content = db.prepare(content_sql);
      bind_all(content, {title_id, json::string(plain), json::string(html),
                         json::string(mb::json::dumps(attachments, mb::json::form::ascii))});
      content.run();
    }
  }
  db.exec("commit");
  // Two correspondents of one company, as the CRM asks about them.
  for (const Correspondent& p : people) {
    if (p.address.ends_with("@acme.com") && g.company_addresses.size() < 2) g.company_addresses.push_back(p.address);
  }
  return g;
}

// ---- timing ----

struct Figures {
  double p50 = 0, p95 = 0, mean = 0;
  double cpu_ms = 0;  // CPU time per request, user and system: steadier than wall time on a loaded machine
};

// Takes the vector by value because it sorts it. It must not be empty, as the median is read
// without a check. With 30 samples p50 is index 15 and p95 index 28 (30 * 95 / 100 rounded down),
// the second slowest; with 200 they are 100 and 190.
Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  Figures f;
  f.p50 = ms[ms.size() / 2];
  f.p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  for (double m : ms) f.mean += m;
  f.mean /= static_cast<double>(ms.size());
  return f;
}

// p50/p95 of each request's statements (the sum of their "Run Time: real"),
// run `reps` times by the sqlite3 tool on the store file.
Figures floor_figures(const std::string& db, const std::vector<Statement>& request, int reps, const std::string& dir) {
  const std::string script = dir + "/floor.sql";
  {
    std::ofstream out(script);
    // Result rows are thrown away, so the tool's output is not swamped by them; the loop that
    // reads the pipe relies on the timer lines still arriving on standard output.
    out << ".output /dev/null\n.timer on\n";
    for (int r = 0; r < reps + 2; ++r) {
      for (const Statement& s : request) {
        // Clearing first keeps a statement from seeing values left by the one before it.
        // Placeholders are numbered from 1, hence i + 1.
        out << ".parameter clear\n";
        for (size_t i = 0; i < s.values.size(); ++i) out << ".parameter set ?" << i + 1 << " " << sql_literal(s.values[i]) << "\n";
        out << s.sql << ";\n";
      }
    }
  }
  const std::string cmd = "sqlite3 '" + db + "' < '" + script + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::vector<double> per_statement, cpu_per_statement;
  char line[512];
  // If the tool could not be started, p is null, nothing is collected and the function returns
  // zero figures.
  while (p && std::fgets(line, sizeof line, p)) {
    double real = 0, user = 0, sys = 0;
    // Just the timer lines match all three numbers. Statements are told apart by position alone,
    // so there must be exactly one such line per statement, in script order.
    if (std::sscanf(line, "Run Time: real %lf user %lf sys %lf", &real, &user, &sys) == 3) {
      per_statement.push_back(real * 1000.0);
      cpu_per_statement.push_back((user + sys) * 1000.0);
    }
  }
  if (p) ::pclose(p);
  std::vector<double> per_request;
  double cpu = 0;
  // `request` must not be empty: with k = 0 the condition of the next loop would hold for every r
  // and it would not end.
  const size_t k = request.size();
  // Groups the flat list into rounds of k. Five statements at 30 repetitions give 32 rounds and
  // 160 times; r runs from 2 to 31 and yields 30 sums. A round cut short by an early end of the
  // tool is left out.
  for (size_t r = 2; (r + 1) * k <= per_statement.size(); ++r) {  // the first two warm the cache
    double sum = 0;
    for (size_t i = 0; i < k; ++i) {
      sum += per_statement[r * k + i];
      cpu += cpu_per_statement[r * k + i];
    }
    per_request.push_back(sum);
  }
  if (per_request.empty()) return {};
  Figures f = figures(per_request);
  f.cpu_ms = cpu / static_cast<double>(per_request.size());
  return f;
}

Figures http_figures(const mb_test::Service& svc, std::string_view path, const mb_test::Fields& form, int reps,
                     size_t* reply_bytes) {
  // Two uncounted requests warm the caches, as the first two rounds do in `floor_figures`. They
  // come before the CPU reading, so their cost stays out of it.
  for (int i = 0; i < 2; ++i) svc.post(path, form);
  std::vector<double> ms;
  const double cpu_start = mb_test::process_cpu_seconds(svc.pid());
  for (int i = 0; i < reps; ++i) {
    const auto start = Clock::now();
    const auto r = svc.post(path, form);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    *reply_bytes = r.body.size();
    // Looks at the first counted reply only, to keep the check cheap. A bad answer is reported on
    // standard error and the run goes on, so figures printed after such a message are those of a
    // failing request.
    if (i == 0 && (r.status != 200 || r.body.find("\"status\": 1") == std::string::npos)) {
      std::cerr << path << " answered: " << r.body.substr(0, 300) << "\n";
    }
  }
  Figures f = figures(ms);
  // The difference covers the whole service process, so work it does in the background meanwhile
  // is counted as well.
  f.cpu_ms = (mb_test::process_cpu_seconds(svc.pid()) - cpu_start) * 1000.0 / reps;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string keep;
  // Any other form of arguments is ignored and the store goes into the temporary directory.
  if (argc == 3 && std::string_view(argv[1]) == "--keep") keep = argv[2];
  // Declared before `svc`, so on return the service object is destroyed first and the owner of its
  // directory afterwards.
  mb_test::TempDir temp("mb-bench-listing");
  const std::string user_dir = keep.empty() ? temp.path().string() : keep;
  fs::create_directories(user_dir);

  const auto gen_start = Clock::now();
  const Generated g = generate(user_dir);
  const std::string db = config::db_path();
  std::printf("store: %d titles, %d contents, 5 accounts, 20 folders, %.0f MB, generated in %.1f s\n", kTitles,
              kContents, static_cast<double>(fs::file_size(db)) / 1e6,
              std::chrono::duration<double>(Clock::now() - gen_start).count());

  mb_test::ServiceOptions options;
  options.user_dir = user_dir;
  mb_test::Service svc(options);
  svc.post("/login", {{"mail_user_id", std::to_string(kUser)}});

  const json::array account_ids = {1, 2, 3, 4, 5};
  const std::string emails = json::serialize(json::array(g.company_addresses.begin(), g.company_addresses.end()));
  // 180 days (180 * 86,400 s) before the store's `now`. Over a three-year span that leaves roughly
  // 16,000 of the 100,000 titles.
  const int64_t threshold = g.now - 15552000;

  // Values must follow the placeholders of related_titles: the threshold, the account ids, then
  // the addresses. The SQL is built from the sizes of the same two lists, so the counts stay in
  // step.
  auto company = [&](std::string_view column) {
    Statement s{list_queries::related_titles(column, account_ids.size(), g.company_addresses.size()), {threshold}};
    for (const auto& id : account_ids) s.values.push_back(id);
    for (const std::string& a : g.company_addresses) s.values.emplace_back(json::string(list_queries::contains_literally(a)));
    return s;
  };
  // One lookup of the account's folders, then one search per folder: five statements.
  // `account_first` tells which of account and folder the SQL expects first, and `patterns` how
  // often `p` is bound after them. Three patterns for INBOX of account 1 give the values INBOX, 1,
  // p, p, p.
  auto per_folder = [&](std::string_view sql, int64_t account, bool account_first, int patterns, const std::string& p) {
    std::vector<Statement> out{{select_text("mail_box", {"account_id"}, ""), {account}}};
    for (const char* folder : kFolders) {
      Statement s{std::string(sql), account_first ? json::array{account, folder} : json::array{folder, account}};
      for (int i = 0; i < patterns; ++i) s.values.emplace_back(json::string(p));
      out.push_back(std::move(s));
    }
    return out;
  };
  auto address_texts = [&](std::string_view column, const std::string& kw) {
    // The account ids become the first values as they are; the pattern has to come after them.
    Statement s{list_queries::address_texts(column, account_ids.size()), account_ids};
    s.values.emplace_back(json::string(list_queries::contains_literally(kw)));
    return s;
  };
  const Statement accounts_of_user{select_text("mail_account", {"mail_user_id"}, ""), {kUser}};

  // `statements` is a hand-kept list of what the route is taken to run. The ratio means something
  // only while it matches the service, so a change to a route's queries has to be repeated here.
  struct Route {
    std::string label;
    std::string path;
    mb_test::Fields form;
    std::vector<Statement> statements;
    int reps;
  };
  // The order matters: the entries at indexes 4 and 5 start without statements and are filled in
  // by index below, so a new route belongs at the end. Page 40 of 50 skips 39 * 50 = 1950 rows,
  // well inside an INBOX of about 12,000 titles.
  std::vector<Route> routes = {
      {"/get_local_mail_list first page (200)", "/get_local_mail_list",
       {{"account_id", "1"}, {"mail_box", "INBOX"}},
       {{select_text("mail_title", {"mail_box", "mail_uid_id"}, list_queries::local_list_tail(0)),
         {"INBOX", 1, 200, 0}}},
       200},
      {"/get_local_mail_list page 40 of 50", "/get_local_mail_list",
       {{"account_id", "1"}, {"mail_box", "INBOX"}, {"index", "40"}, {"size", "50"}},
       {{select_text("mail_title", {"mail_box", "mail_uid_id"}, list_queries::local_list_tail(0)),
         {"INBOX", 1, 50, 39 * 50}}},
       200},
      {"/select_all 主题:报价", "/select_all", {{"keyword", "主题:报价"}, {"account_id", "1"}},
       per_folder(list_queries::kHeaderWordIds, 1, false, 3, list_queries::contains("报价")), 30},
      {"/select_all 全文:payment", "/select_all", {{"keyword", "全文:payment"}, {"account_id", "1"}},
       per_folder(list_queries::kContentWordIds, 1, false, 2, list_queries::contains("payment")), 30},
      {"/select_all contact of a title", "/select_all",
       {{"keyword", "x:" + std::to_string(g.sample_title)}, {"account_id", "1"}}, {}, 30},
      {"/get_contact_maillist", "/get_contact_maillist", {{"title_id", std::to_string(g.sample_title)}}, {}, 30},
      {"/get_match_address_ist wang", "/get_match_address_ist", {{"mail_user_id", "7"}, {"keyword", "wang"}},
       {accounts_of_user, address_texts("from", "wang"), address_texts("to", "wang")}, 30},
      {"/get_company_related_email", "/get_company_related_email", {{"emails", emails}, {"userid", "7"}},
       {accounts_of_user, company("to"), company("from")}, 30},
  };
  // The contact routes search for the correspondent of the sample title.
  {
    mb::sqlite::connection c(db, mb::sqlite::open_mode::read_write, 5000);
    auto st = c.prepare("select \"from\" from mail_title where \"id\" = ?");
    st.bind_int64(1, g.sample_title);
    st.step();
    const std::string from(st.column_text(0));
    const size_t lt = from.find('<');
    const std::string address = lt == std::string::npos ? from : from.substr(lt + 1, from.find('>') - lt - 1);
    const std::string pattern = list_queries::contains(address);
    const Statement by_id{select_text("mail_title", {"id"}, ""), {g.sample_title}};
    routes[4].statements = per_folder(list_queries::kContactIds, 1, true, 2, pattern);
    // The title lookup goes second, after the folder list and before the searches, making six
    // statements for this route.
    routes[4].statements.insert(routes[4].statements.begin() + 1, by_id);
    // Needs no folder: the account id comes first, then the same pattern twice.
    Statement history{select_text("mail_title", {"mail_uid_id"}, list_queries::kContactTail), {1}};
    history.values.emplace_back(json::string(pattern));
    history.values.emplace_back(json::string(pattern));
    routes[5].statements = {by_id, history};
  }

  std::printf("%-40s %10s %10s %12s %12s %8s %10s %12s %9s %9s\n", "route", "http p50", "http p95", "sqlite3 p50",
              "sqlite3 p95", "ratio", "http cpu", "sqlite3 cpu", "cpu ratio", "reply");
  for (const Route& r : routes) {
    size_t bytes = 0;
    const Figures http = http_figures(svc, r.path, r.form, r.reps, &bytes);
    // Runs after the HTTP leg on the same store file, with the service still up. The script is
    // written to user_dir, so a kept directory also holds the floor.sql of the last route.
    const Figures bare = floor_figures(db, r.statements, r.reps, user_dir);
    // A ratio of 0.00x means there was no floor to divide by: the sqlite3 tool gave no times, or
    // they rounded to zero.
    std::printf("%-40s %8.2fms %8.2fms %10.2fms %10.2fms %7.2fx %8.2fms %10.2fms %8.2fx %8zuB\n", r.label.c_str(),
                http.p50, http.p95, bare.p50, bare.p95, bare.p50 > 0 ? http.p50 / bare.p50 : 0.0, http.cpu_ms,
                bare.cpu_ms, bare.cpu_ms > 0 ? http.cpu_ms / bare.cpu_ms : 0.0, bytes);
  }
  std::printf("(sqlite3 times: sum of the request's statements, \".timer\" resolution 1 ms; cpu: user and system\n"
              " time per request, of the whole service process over the requests and of sqlite3's statements)\n");
  if (!keep.empty()) temp.keep();
  return 0;
}
