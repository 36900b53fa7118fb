// Owner-only access on POSIX: group and others lose every right, the owner
// keeps what it had, and a link is left alone.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "harness/temp_dir.h"
#include "platform/files.h"

namespace {

unsigned mode_of(const std::string& path) {
  // lstat describes the path itself, so a link would not be followed to its target here either.
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  return info.st_mode & 07777;
}

TEST(PlatformOwnerOnly, GroupAndOthersLoseTheirRights) {
  const mb_test::TempDir dir;
  const struct {
    const char* name;
    bool folder;
    unsigned before;
    // The expected mode is the old one masked with 0700: 0444 becomes 0400, so the owner gains no
    // write right.
    unsigned after;
  } cases[] = {
      {"store written by an older version", false, 0644, 0600},
      {"read-only key file", false, 0444, 0400},
      {"already owner-only", false, 0600, 0600},
      {"attachment folder", true, 0755, 0700},
      {"shared folder", true, 0777, 0700},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    if (c.folder) {
      std::filesystem::create_directory(path);
    } else {
      mb_test::write_file(path, "x");
    }
    // Set explicitly, since the umask would cut a mode like 0777 at creation, and only after
    // writing, since 0444 forbids it.
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    mb::platform::restrict_to_owner(path);
    EXPECT_EQ(mode_of(path), c.after) << c.name;
  }
}

TEST(PlatformOwnerOnly, ALinkIsNotFollowed) {
  const mb_test::TempDir dir;
  const std::string target = dir.file("someone else's file");
  mb_test::write_file(target, "x");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  std::filesystem::create_symlink(target, dir.file("link"));
  mb::platform::restrict_to_owner(dir.file("link"));
  // Had the link been followed, this would be 0600.
  EXPECT_EQ(mode_of(target), 0644u);
}

}  // namespace
