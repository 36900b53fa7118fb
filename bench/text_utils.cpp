// Per-header cost of the text utilities: the header sync runs them on the
// From, Subject and Date of every message of mailboxes of 100,000 messages.
#include <benchmark/benchmark.h>

#include <string>

#include "serivces/charset_repair.h"
#include "serivces/util.h"
#include "text/utf8.h"

namespace {

void BM_HandleCodeStrMojibake(benchmark::State& state) {
  // A Chinese subject whose UTF-8 bytes were read as Latin-1.
  const std::string text = mb::text::utf8_from_latin1("关于下周会议安排的通知，请各位同事准时参加。");
  for (auto _ : state) benchmark::DoNotOptimize(handle_code_str(text));
}
BENCHMARK(BM_HandleCodeStrMojibake);

void BM_HandleCodeStrAscii(benchmark::State& state) {
  const std::string text = "Re: Quarterly report for the sales team, please review";
  for (auto _ : state) benchmark::DoNotOptimize(handle_code_str(text));
}
BENCHMARK(BM_HandleCodeStrAscii);

void BM_HandleCodeStrAlreadyDecoded(benchmark::State& state) {
  const std::string text = "关于下周会议安排的通知，请各位同事准时参加。";
  for (auto _ : state) benchmark::DoNotOptimize(handle_code_str(text));
}
BENCHMARK(BM_HandleCodeStrAlreadyDecoded);

void BM_GmTimestampFromAscTime(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(gmTimestampFromAscTime("Mon, 1 Jun 2020 14:55:06 +0800 (CST)"));
  }
}
BENCHMARK(BM_GmTimestampFromAscTime);

void BM_AddressFormats(benchmark::State& state) {
  const std::string text = "\"Lee, Ann\" <ann.lee@example.com>, 张三 <zhang.san@example.cn>";
  for (auto _ : state) benchmark::DoNotOptimize(address_formats(text));
}
BENCHMARK(BM_AddressFormats);

}  // namespace

BENCHMARK_MAIN();
