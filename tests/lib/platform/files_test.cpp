// The platform layer's files, on the real file system: names with Chinese
// characters and blanks, exclusive creation, reading regular files only.
#include "platform/files.h"

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "harness/temp_dir.h"
#include "platform/utf8_path.h"

namespace {

namespace fs = std::filesystem;
using mb::platform::file;
using mb::platform::path_utf8;
using mb::platform::utf8_path;

std::string read_all(const std::string& path) {
  file in = file::open_regular_for_reading(path);
  std::string bytes;
  // A chunk may end inside a multi-byte character; appending by byte count joins it again. The 14
  // bytes written below need at least two full chunks, and then a read of zero ends the loop.
  char chunk[7];  // small, so several reads are needed
  while (const std::size_t n = in.read_some(chunk, sizeof chunk)) bytes.append(chunk, n);
  return bytes;
}

TEST(PlatformFiles, Utf8NamesRoundTripThroughTheFileSystem) {
  const mb_test::TempDir dir;
  const std::string folder = path_utf8(dir.path()) + "/用户 文件夹";
  fs::create_directories(utf8_path(folder));
  const std::string path = folder + "/报价 单.txt";

  std::optional<file> out = file::create_new(path, 0600);
  ASSERT_TRUE(out);
  out->write_all("客户 quote\r\n");
  out->flush_to_disk();
  out->close();

  // The line ending must come back as \r\n, which shows that neither writing nor reading
  // translates it.
  EXPECT_EQ(read_all(path), "客户 quote\r\n");
  // The name on disk is the UTF-8 text itself, not its bytes read in another code page.
  bool found = false;
  // Listing the folder checks the name independently: opening by path would also succeed if
  // creating and opening garbled it in the same way.
  for (const auto& entry : fs::directory_iterator(utf8_path(folder)))
    found = found || path_utf8(entry.path().filename()) == "报价 单.txt";
  EXPECT_TRUE(found);
  // The size counts bytes, 14 here, not characters.
  EXPECT_EQ(file::open_regular_for_reading(path).size(), std::string("客户 quote\r\n").size());
}

TEST(PlatformFiles, CreateNewNeverTouchesWhatStandsThere) {
  const mb_test::TempDir dir;
  const std::string taken_file = path_utf8(dir.path()) + "/taken.txt";
  const std::string taken_folder = path_utf8(dir.path()) + "/taken-folder";
  {
    std::optional<file> first = file::create_new(taken_file, 0600);
    ASSERT_TRUE(first);
    first->write_all("first");
  }
  fs::create_directory(utf8_path(taken_folder));

  // A taken name gives an empty optional, whether a file or a folder holds it.
  EXPECT_FALSE(file::create_new(taken_file, 0600));
  EXPECT_FALSE(file::create_new(taken_folder, 0600));
  EXPECT_EQ(read_all(taken_file), "first");
  // A missing parent folder is a real failure and throws, so a caller does not mistake it for a
  // taken name.
  EXPECT_THROW(file::create_new(path_utf8(dir.path()) + "/no such folder/x.txt", 0600), std::system_error);
}

TEST(PlatformFiles, OnlyRegularFilesAreRead) {
  const mb_test::TempDir dir;
  EXPECT_THROW(file::open_regular_for_reading(path_utf8(dir.path()) + "/missing.txt"), std::system_error);
  const std::string folder = path_utf8(dir.path()) + "/a folder";
  fs::create_directory(utf8_path(folder));
  EXPECT_ANY_THROW(file::open_regular_for_reading(folder));
}

}  // namespace
