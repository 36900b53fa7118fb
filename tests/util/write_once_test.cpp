/*
 * Runs write_file_once in a real temporary folder: threads racing for one path, the mode of a new
 * file, and a missing parent folder. A lost race shows in the return value, while the missing
 * folder throws.
 */
#include "files/write_once.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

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
  // Each writer has its own letter, so a file mixed from two writers would equal none of the
  // contents.
  for (char c : std::string("abcd")) contents.emplace_back(1 << 20, c);

  std::vector<mb::files::write_once_result> results(contents.size());
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    // The index is captured by value because the loop moves on while threads run. Each thread
    // writes only its own element of the presized results, which are read after the joins.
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
  // Only contended.bin may remain, so a losing writer must also remove whatever it created.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1)
      << "temporary files left behind";
}

TEST(WriteFileOnce, GivesTheRequestedPermissions) {
  mb_test::TempDir tmp;
  const std::string path = tmp.path().string() + "/secret";
  ASSERT_EQ(mb::files::write_file_once(path, "k", 0600), mb::files::write_once_result::written);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST(WriteFileOnce, MissingFolderIsAFailure) {
  mb_test::TempDir tmp;
  EXPECT_THROW(mb::files::write_file_once(tmp.path().string() + "/no/such/file", "x"), std::system_error);
}

}  // namespace
