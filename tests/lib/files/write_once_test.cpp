/*
 * Checks the two ways of writing a file without overwriting: one fixed path where a single writer
 * wins, and numbered candidate names where differing contents spread out and equal ones share.
 * Each test works in its own temporary folder and compares the bytes on disk with what was asked
 * for. The racing tests start several threads on the same target and look at the outcome after
 * joining them.
 */
#include "files/write_once.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness/file_access.h"
#include "harness/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WriteFileOnce, RacingWritersLeaveExactlyOneWholeFile) {
  mb_test::TempDir tmp;
  const std::string path = tmp.path().string() + "/contended.bin";
  // Large enough that a write is not a single step.
  std::vector<std::string> contents;
  // Each content is 1 MiB of a single letter, so a file mixed from two writers would equal none of
  // them.
  for (char c : std::string("abcd")) contents.emplace_back(1 << 20, c);

  // Sized before the threads start, so each writes to its own slot without a lock.
  std::vector<mb::files::write_once_result> results(contents.size());
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    writers.emplace_back([&, i] { results[i] = mb::files::write_file_once(path, contents[i]); });
  }
  for (auto& t : writers) t.join();

  const std::string on_disk = read_file(path);
  std::size_t winners = 0;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (results[i] == mb::files::write_once_result::written) {
      ++winners;
      EXPECT_EQ(on_disk, contents[i]);
    }
  }
  EXPECT_EQ(winners, 1U);
  // The folder may hold just the finished file, so losing writers must have cleaned up too.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1)
      << "temporary files left behind";
}

TEST(WriteFileOnce, GivesTheRequestedPermissions) {
  mb_test::TempDir tmp;
  const std::string path = tmp.path().string() + "/secret";
  ASSERT_EQ(mb::files::write_file_once(path, "k", 0600), mb::files::write_once_result::written);
  // The permissions are compared only where the helper reports that access lists are kept.
  if (mb_test::access_lists_kept()) {
    EXPECT_TRUE(mb_test::owner_only(path));
  }
}

TEST(WriteFileOnce, MissingFolderIsAFailure) {
  mb_test::TempDir tmp;
  EXPECT_THROW(mb::files::write_file_once(tmp.path().string() + "/no/such/file", "x"), std::system_error);
}

TEST(WriteFileDistinct, EachContentGetsANameOfItsOwnAndEqualBytesShare) {
  mb_test::TempDir tmp;
  const auto name_for = [&](unsigned n) { return tmp.path().string() + "/f" + std::to_string(n); };
  // A folder standing at a candidate name is passed over like other content.
  fs::create_directory(tmp.path() / "f1");
  // The rows build on each other. "beta" finds other bytes at f0 and the folder at f1, so it lands
  // on f2; the second "alpha" matches f0 and reuses it; the empty content is distinct as well and
  // takes f3.
  struct Case {
    std::string bytes;
    std::string expected_name;
  };
  const std::vector<Case> cases = {
      {"alpha", "f0"}, {"beta", "f2"}, {"alpha", "f0"}, {"", "f3"}, {"beta", "f2"}, {"alphA", "f4"},
  };
  for (const auto& c : cases) {
    const std::string path = mb::files::write_file_distinct(name_for, c.bytes);
    EXPECT_EQ(fs::path(path).filename().string(), c.expected_name) << c.bytes;
    EXPECT_EQ(read_file(path), c.bytes);
  }
  // With f0, f1 and f2 all taken by something else, a limit of 3 fails although f5 is free.
  EXPECT_THROW(mb::files::write_file_distinct(name_for, "gamma", 0644, 3), std::system_error);
}

// All four writers begin at candidate r0, so the losers have to notice the differing bytes and
// move on.
TEST(WriteFileDistinct, RacingWritersOfDifferentBytesNeverShareAFile) {
  mb_test::TempDir tmp;
  const auto name_for = [&](unsigned n) { return tmp.path().string() + "/r" + std::to_string(n); };
  std::vector<std::string> contents;
  for (char c : std::string("abcd")) contents.emplace_back(256 << 10, c);
  std::vector<std::string> paths(contents.size());
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < contents.size(); ++i)
    writers.emplace_back([&, i] { paths[i] = mb::files::write_file_distinct(name_for, contents[i]); });
  for (auto& t : writers) t.join();
  // The set merges equal paths, so its size falls below four if two writers were given the same
  // file.
  std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) EXPECT_EQ(read_file(paths[i]), contents[i]);
}

}  // namespace
