// A full offline copy from a private Dovecot on 127.0.0.1, driven through the
// real binary over HTTP the way the client drives it, and mbsync (isync)
// copying the same folder to a Maildir in the same run:
//   (a) small messages, headers only: /back_get_mail_title until the count is 0;
//   (b) real messages (a corpus folder), headers then bodies: the header
//       batches, then /back_get_mail_content until a batch stores nothing.
// Prints wall time, messages per second, CPU seconds and peak memory of our
// process for each, and the ratios to mbsync. Never fails on a time.
//
//   bench_sync_offline_copy [corpus folder] [corpus messages] [small counts, e.g. 10000,20000]
//
// Corpus messages beyond the corpus's size repeat it, each further copy with
// its Message-Id made unique (30000 on the SpamAssassin corpus: five copies).
// For (b) the header and body loops are shown apart, with the CPU the
// private Dovecot spent meanwhile.
//
// With MB_BEFORE_BINARY set to an older build of mailbackend, each copy
// through the routes runs with it as well, on the same server folder.
// MB_BINARY measures another build in place of the one built with this.
// (a) also runs the bare client's per-window SELECT sequence, and prints the
// growth of each leg from one count to the next.
//
// scripts/bench_sync.sh installs the SpamAssassin corpus and runs this.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bare_imap.h"
#include "harness/dovecot.h"
#include "harness/mail_account.h"
#include "harness/mail_fixtures.h"
#include "harness/process_usage.h"
#include "harness/run_awaitable.h"
#include "harness/temp_dir.h"

namespace {

namespace json = boost::json;
using clock_type = std::chrono::steady_clock;

struct Figures {
  double wall = 0;     // seconds
  double cpu = 0;      // user + system seconds
  long peak_kb = 0;    // peak resident set
  size_t messages = 0;
  double server_cpu = -1;  // Dovecot's, when measured
  // The header loop alone, when the bodies were copied too.
  double titles_wall = -1;
  double titles_cpu = -1;
  double titles_server_cpu = -1;
};

std::vector<std::string> split_fields(const std::string& stat) {
  // Fields after the command name, which may hold blanks: from the state on.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// CPU seconds of the private Dovecot: its master, the processes it started
// (imap, imap-login, which carries the TLS, auth), and those it reaped.
double server_cpu_seconds(const std::string& dovecot_dir) {
  std::ifstream pid_file(dovecot_dir + "/run/master.pid");
  long master = 0;
  pid_file >> master;
  if (master <= 0) return 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (stat.empty()) continue;
    const std::vector<std::string> f = split_fields(stat);  // f[0] is field 3 (state)
    if (f.size() < 15) continue;
    const long pid = std::stol(name);
    const long ppid = std::stol(f[1]);
    if (pid != master && ppid != master) continue;
    total += (std::stod(f[11]) + std::stod(f[12])) / tick;  // utime, stime
    if (pid == master) total += (std::stod(f[13]) + std::stod(f[14])) / tick;  // reaped children
  }
  return total;
}

// The corpus text again with its Message-Id made unique to `copy`.
std::string with_unique_message_id(std::string text, size_t copy) {
  const size_t header_end = std::min(text.size(), text.find("\r\n\r\n"));
  std::string lower = text.substr(0, header_end);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string tag = "copy" + std::to_string(copy) + ".";
  size_t at = lower.rfind("message-id:", 0) == 0 ? 0 : lower.find("\nmessage-id:");
  if (at == std::string::npos) return "Message-Id: <" + tag + "none@bench.test>\r\n" + text;
  at = lower.find(':', at) + 1;
  const size_t angle = lower.find('<', at);
  const size_t eol = lower.find('\n', at);
  text.insert(angle != std::string::npos && angle < eol ? angle + 1 : at, tag);
  return text;
}

std::vector<std::string> load_corpus(const std::filesystem::path& folder, size_t limit) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && entry.path().extension() == ".txt") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> messages;
  for (const auto& path : files) {
    if (messages.size() == limit) break;
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.rfind("From ", 0) == 0) text.erase(0, std::min(text.size(), text.find('\n') + 1));
    // IMAP carries CRLF line ends.
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 40);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) crlf += '\r';
      crlf += text[i];
    }
    messages.push_back(std::move(crlf));
  }
  const size_t originals = messages.size();
  for (size_t copy = 1; originals > 0 && messages.size() < limit; ++copy)
    for (size_t i = 0; i < originals && messages.size() < limit; ++i)
      messages.push_back(with_unique_message_id(messages[i], copy));
  return messages;
}

// Drives the routes until they report nothing new; our process's figures.
Figures copy_through_routes(mb_test::MailAccount& env, bool bodies) {
  const pid_t pid = env.service().pid();
  Figures f;
  const double cpu0 = mb_test::process_cpu_seconds(pid);
  const double server0 = server_cpu_seconds(env.dovecot().dir());
  const auto t0 = clock_type::now();
  for (;;) {
    const json::value v = env.call("/back_get_mail_title", {{"mail_box", "INBOX"}});
    if (!v.at("data").is_int64()) {
      std::fprintf(stderr, "header batch failed: %s\n", json::serialize(v).c_str());
      break;
    }
    if (v.at("data").as_int64() == 0) break;
  }
  if (bodies) {
    f.titles_wall = std::chrono::duration<double>(clock_type::now() - t0).count();
    f.titles_cpu = mb_test::process_cpu_seconds(pid) - cpu0;
    f.titles_server_cpu = server_cpu_seconds(env.dovecot().dir()) - server0;
    for (;;) {
      const json::value v = env.call("/back_get_mail_content");
      if (!v.at("data").is_array() || v.at("data").as_array().empty()) break;
    }
  }
  f.wall = std::chrono::duration<double>(clock_type::now() - t0).count();
  f.cpu = mb_test::process_cpu_seconds(pid) - cpu0;
  f.server_cpu = server_cpu_seconds(env.dovecot().dir()) - server0;
  f.peak_kb = mb_test::proc_status_kib(pid, "VmHWM");
  f.messages = static_cast<size_t>(env.value("select count(*) from mail_title").as_int64());
  return f;
}

// mbsync pulling INBOX of `user` into a fresh Maildir; its figures. With
// `tls`, over STARTTLS as our service talks to the server (the throwaway
// certificate names localhost), else in clear.
Figures copy_with_mbsync(mb_test::MailAccount& env, bool tls = false) {
  mb_test::TempDir dir;
  const std::string maildir = dir.path().string() + "/mail";
  std::filesystem::create_directories(maildir);
  const std::string config = dir.path().string() + "/mbsyncrc";
  // FSync no: our store does not wait for the disk at each commit either
  // (write-ahead log, synchronous=NORMAL), and a loaded disk would otherwise
  // measure fsync, not the copy.
  const std::string security = tls ? "SSLType STARTTLS\nCertificateFile " + mb::test::test_ca().ca_cert + "\n"
                                   : std::string("SSLType None\n");
  std::ofstream(config) << "FSync no\n\nIMAPAccount a\nHost " << (tls ? "localhost" : "127.0.0.1") << "\nPort "
                        << env.dovecot().plain_port() << "\nUser " << env.user() << "\nPass " << env.password()
                        << "\n" << security << "AuthMechs LOGIN\n\nIMAPStore remote\nAccount a\n\n"
                           "MaildirStore local\nPath "
                        << maildir << "/\nInbox " << maildir
                        << "/INBOX\n\nChannel c\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\n"
                           "Sync Pull\nSyncState *\n";
  Figures f;
  const double server0 = server_cpu_seconds(env.dovecot().dir());
  const auto t0 = clock_type::now();
  const pid_t child = fork();
  if (child == 0) {
    execlp("mbsync", "mbsync", "-q", "-c", config.c_str(), "c", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  f.wall = std::chrono::duration<double>(clock_type::now() - t0).count();
  f.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  f.peak_kb = usage.ru_maxrss;
  f.server_cpu = server_cpu_seconds(env.dovecot().dir()) - server0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "mbsync exited with %d\n", status);
  for (const char* sub : {"/INBOX/cur", "/INBOX/new"}) {
    if (!std::filesystem::exists(maildir + sub)) continue;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(maildir + sub)) ++f.messages;
  }
  return f;
}

using Leg = std::pair<std::string, Figures>;

void print(const std::string& what, const std::vector<Leg>& legs) {
  auto rate = [](const Figures& f) { return f.wall > 0 ? static_cast<double>(f.messages) / f.wall : 0.0; };
  std::printf("%s\n", what.c_str());
  std::printf("  %-22s %8s %10s %10s %8s %12s\n", "", "messages", "wall s", "msgs/s", "CPU s", "peak RSS MB");
  for (const auto& [name, f] : legs)
    std::printf("  %-22s %8zu %10.2f %10.0f %8.2f %12.1f\n", name.c_str(), f.messages, f.wall, rate(f), f.cpu,
                static_cast<double>(f.peak_kb) / 1024.0);
  for (const auto& [name, f] : legs) {
    if (f.titles_wall < 0) {
      if (f.server_cpu >= 0) std::printf("  %-22s Dovecot %.2f s CPU\n", name.c_str(), f.server_cpu);
      continue;
    }
    const double per_body_ms = f.messages > 0 ? (f.cpu - f.titles_cpu) * 1000.0 / static_cast<double>(f.messages) : 0;
    std::printf("  %-22s headers %.2f s wall %.2f s CPU (Dovecot %.2f s); bodies %.2f s wall %.2f s CPU (%.3f ms a"
                " message; Dovecot %.2f s)\n",
                name.c_str(), f.titles_wall, f.titles_cpu, f.titles_server_cpu, f.wall - f.titles_wall,
                f.cpu - f.titles_cpu, per_body_ms, f.server_cpu - f.titles_server_cpu);
  }
  const Figures& ours = legs.front().second;
  for (std::size_t i = 1; i < legs.size(); ++i)
    if (legs[i].second.wall > 0)
      std::printf("  ratio %s / %s: wall %.2fx, CPU %.2fx\n", legs.front().first.c_str(), legs[i].first.c_str(),
                  ours.wall / legs[i].second.wall, legs[i].second.cpu > 0 ? ours.cpu / legs[i].second.cpu : 0.0);
  std::fflush(stdout);
}

// The bare client's per-window SELECT sequence over the account's INBOX (a
// SELECT before each window's two UID FETCHes), without our parsing or store.
Figures bare_select_sequence(mb_test::MailAccount& env, int messages) {
  boost::asio::io_context io;
  Figures f;
  f.wall = mb::test::run_awaitable(io, bench::bare_header_windows(env.dovecot().tls_port(), env.user(), env.password(),
                                                                  messages, 51, bench::window_start::select));
  f.messages = static_cast<size_t>(messages);
  return f;
}

std::vector<int> counts_of(const std::string& list) {
  std::vector<int> out;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoi(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string corpus = argc > 1 ? argv[1] : "";
  const size_t corpus_limit = argc > 2 ? std::stoul(argv[2]) : 3000;
  const std::vector<int> small_counts = counts_of(argc > 3 ? argv[3] : "10000,20000");
  // An older build to run beside this one, for figures before and after a
  // change in the same run.
  const char* before_binary = std::getenv("MB_BEFORE_BINARY");
  const char* main_binary = std::getenv("MB_BINARY");
  auto service_of = [](const char* binary) {
    mb_test::ServiceOptions o;
    if (binary != nullptr) o.binary = binary;
    return o;
  };
  // Our legs through the routes on the folder of `seeded`, each with a store
  // of its own: the older build first, when there is one.
  auto our_legs = [&](mb_test::MailAccount& seeded, bool bodies) {
    std::vector<Leg> legs;
    std::optional<Figures> before;
    if (before_binary != nullptr) {
      mb_test::MailAccount older({}, nullptr, 0, service_of(before_binary), seeded.user());
      before = copy_through_routes(older, bodies);
    }
    legs.emplace_back("mailbackend", copy_through_routes(seeded, bodies));
    if (before) legs.emplace_back("mailbackend (before)", *before);
    return legs;
  };

  std::vector<std::pair<int, std::vector<Leg>>> header_runs;
  for (int count : small_counts) {
    mb_test::MailAccount env({}, nullptr, 0, service_of(main_binary));
    mb_test::add_mail(env, "INBOX", mb_test::numbered_messages(count));
    // The bare client first: it also fills the server's cache of the header
    // fields, which the later legs then find alike.
    const Figures bare = bare_select_sequence(env, count);
    std::vector<Leg> legs = our_legs(env, false);
    legs.emplace_back("bare SELECT sequence", bare);
    legs.emplace_back("mbsync (whole msgs)", copy_with_mbsync(env));
    print("(a) " + std::to_string(count) + " small messages, headers only", legs);
    header_runs.emplace_back(count, std::move(legs));
  }
  for (std::size_t i = 1; i < header_runs.size(); ++i) {
    const auto& [n0, legs0] = header_runs[i - 1];
    const auto& [n1, legs1] = header_runs[i];
    std::printf("growth %d -> %d messages (%.1fx the messages):", n0, n1, static_cast<double>(n1) / n0);
    for (std::size_t l = 0; l < legs1.size(); ++l)
      if (legs0[l].second.wall > 0)
        std::printf(" %s %.2fx;", legs1[l].first.c_str(), legs1[l].second.wall / legs0[l].second.wall);
    std::printf("\n");
  }
  if (corpus.empty()) {
    std::printf("(b) skipped: no corpus folder given\n");
    return 0;
  }
  const std::vector<std::string> messages = load_corpus(corpus, corpus_limit);
  mb_test::MailAccount env({}, nullptr, 0, service_of(main_binary));
  mb_test::add_mail(env, "INBOX", messages);
  // Warm the server's caches and the page cache for every leg alike: mbsync
  // reads whole messages, the bare client the header fields, whose cache
  // Dovecot builds at the first fetch of them (the leg that ran first paid
  // for it).
  copy_with_mbsync(env);
  bare_select_sequence(env, static_cast<int>(messages.size()));
  std::vector<Leg> legs = our_legs(env, true);
  legs.emplace_back("mbsync", copy_with_mbsync(env));
  legs.emplace_back("mbsync (STARTTLS)", copy_with_mbsync(env, true));
  print("(b) " + std::to_string(messages.size()) + " corpus messages, headers and bodies", legs);
  std::printf("  stored bodies: %lld of %zu titles\n",
              static_cast<long long>(env.value("select count(*) from mail_content").as_int64()),
              legs.front().second.messages);
  return 0;
}
