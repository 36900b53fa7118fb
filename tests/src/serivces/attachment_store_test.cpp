/*
 * Exercises saving mail attachments and inline files under the user's attachment folder, on real
 * temporary directories. The fixture points the global config at a user folder that does not exist
 * yet, and the tests then store content, follow the path in the returned record and compare the
 * bytes on disk. Attachments get a name made of the Unix second and the cleaned mail name, with a
 * counter when different content collides. Inline files are named after their Content-Id and are
 * reused if present. The last tests call the underlying save and name-cutting functions directly.
 */
#include "serivces/attachment_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "config/config.h"
#include "harness/temp_dir.h"
#include "platform/utf8_path.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps line ends and NUL bytes as stored. A file that cannot be opened reads as an
// empty string, so a missing file shows up as a content mismatch.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whole seconds, the same unit as the prefix of stored attachment names.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every regular file under `root`, relative to it.
// The platform's separator between the attachment folder and a file name.
constexpr char separator = static_cast<char>(fs::path::preferred_separator);

std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Folders are not listed, so an empty one goes unnoticed. generic_string uses "/" on each
    // platform, which lets the tests compare with fixed texts.
    if (!entry.is_directory()) found.insert(fs::relative(entry.path(), root).generic_string());
  }
  return found;
}

class AttachmentStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user folder itself does not exist yet: saving must create it too.
    user_ = tmp_.path().string() + "/profiles/u1";
    // The user path is global configuration, so it has to be set before any store call and again
    // for each test, whose temporary folder is new.
    config::set_user_path(user_);
  }
  // Asks the config each time, so the tests expect the folder the code under test is configured to
  // use.
  std::string folder() const { return config::atth_path(); }

  mb_test::TempDir tmp_;
  std::string user_;
};

TEST_F(AttachmentStore, SavesAttachmentUnderTimePrefixCreatingMissingFolders) {
  // Guards the premise: if the folders already existed, the test would not show that saving
  // creates them.
  ASSERT_FALSE(fs::exists(tmp_.path().string() + "/profiles"));
  // before and after enclose the save, so the stamp can be checked exactly even if the clock ticks
  // in between.
  const std::int64_t before = unix_now();
  ::testing::internal::CaptureStderr();
  const auto record = store_attachment("report.pdf", "%PDF-1.4 body");
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::int64_t after = unix_now();
  ASSERT_TRUE(record.has_value());

  EXPECT_NE(log.find("附件名:report.pdf\n"), std::string::npos) << log;
  EXPECT_EQ(record->at("name").as_string(), "report.pdf");
  const std::string path(record->at("path").as_string());
  // rfind with start 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(path.rfind(folder() + separator, 0), 0U) << path;
  const std::string file_name = fs::path(path).filename().string();
  // The first underscore ends the stamp; the rest is the mail's name.
  const auto underscore = file_name.find('_');
  ASSERT_NE(underscore, std::string::npos);
  const std::int64_t stamp = std::stoll(file_name.substr(0, underscore));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(file_name.substr(underscore + 1), "report.pdf");
  EXPECT_EQ(read_file(path), "%PDF-1.4 body");
  EXPECT_EQ(record->at("size").as_int64(), static_cast<std::int64_t>(std::string("%PDF-1.4 body").size()));
  // Keys in record order.
  auto it = record->begin();
  EXPECT_EQ((it++)->key(), "name");
  EXPECT_EQ((it++)->key(), "path");
  EXPECT_EQ((it++)->key(), "size");
}

TEST_F(AttachmentStore, SameNameInOneSecondKeepsEachContentApart) {
  // Retry when the clock ticks between the saves; the names are per second.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A new attempt starts from an empty folder: files an attempt cut short
    // by the tick may already hold this second's names.
    const fs::path dir = mb::platform::utf8_path(folder());
    // The folder is missing on the first attempt, and iterating over a missing folder would throw.
    if (fs::exists(dir))
      for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    const auto first = store_attachment("invoice.pdf", "first content");
    const auto second = store_attachment("invoice.pdf", "second, longer content");
    const auto third = store_attachment("invoice.pdf", "third");
    const auto again = store_attachment("invoice.pdf", "first content");
    ASSERT_TRUE(first && second && third && again);
    const std::string first_name = fs::path(std::string(first->at("path").as_string())).filename().string();
    const std::string seconds = first_name.substr(0, first_name.find('_'));
    // The second save lies between the first and the third, so if these two share a stamp, all
    // three do. Otherwise the attempt proves nothing about colliding names and is repeated.
    if (fs::path(std::string(third->at("path").as_string())).filename().string().rfind(seconds + "_", 0) != 0)
      continue;
    EXPECT_EQ(first_name, seconds + "_invoice.pdf");
    // The counter goes between the stamp and the name, starting at 1 for the second content:
    // S_invoice.pdf, S_1_invoice.pdf, S_2_invoice.pdf.
    EXPECT_EQ(fs::path(std::string(second->at("path").as_string())).filename().string(), seconds + "_1_invoice.pdf");
    EXPECT_EQ(fs::path(std::string(third->at("path").as_string())).filename().string(), seconds + "_2_invoice.pdf");
    EXPECT_EQ(read_file(std::string(first->at("path").as_string())), "first content");
    EXPECT_EQ(read_file(std::string(second->at("path").as_string())), "second, longer content");
    EXPECT_EQ(read_file(std::string(third->at("path").as_string())), "third");
    EXPECT_EQ(second->at("size").as_int64(), 22);
    // The same bytes again share the file that holds them.
    EXPECT_EQ(again->at("path"), first->at("path"));
    return;
  }
  // Reached only when all five attempts were cut short by a tick.
  FAIL() << "clock ticked on every attempt";
}

// The name is first cut after its last separator, then refused characters become "_": "a/b?c*"
// gives "b?c*" and then "b_c_", and "<dir/>" gives ">" and then "_". For ".." nothing is left, so
// the file is just the stamp and its underscore.
TEST_F(AttachmentStore, MailNamesNeverLeaveTheFolder) {
  struct Case {
    const char* name;
    const char* stored_suffix;  // file name after "<seconds>_"
  };
  const Case cases[] = {
      {"../../x.exe", "x.exe"},
      {"a/b?c*", "b_c_"},
      {"..\\..\\win.ini", "win.ini"},
      {"C:evil.bat", "evil.bat"},
      {"/etc/passwd", "passwd"},
      {"<dir/>", "_"},
      {"..", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row stores the same bytes on purpose of the check: the last two rows both leave an
    // empty name, and different content within one second would bring in a counter and change the
    // suffix.
    const auto record = store_attachment(c.name, "payload");
    ASSERT_TRUE(record.has_value());
    // The record keeps the name as the mail gave it; only the file on disk gets the cleaned one.
    EXPECT_EQ(record->at("name").as_string(), c.name);
    const fs::path path = mb::platform::utf8_path(std::string(record->at("path").as_string()));
    // Compares the direct parent, so a name that made a subfolder would fail as well.
    EXPECT_EQ(path.parent_path(), mb::platform::utf8_path(folder()));
    const std::string file_name = mb::platform::path_utf8(path.filename());
    // Cut at the first underscore, since the cleaned name may hold more of them, as "b_c_" does.
    EXPECT_EQ(file_name.substr(file_name.find('_') + 1), c.stored_suffix);
    EXPECT_EQ(read_file(mb::platform::path_utf8(path)), "payload");
  }
  // Nothing anywhere in the user folder's surroundings but the attachment files.
  for (const auto& rel : files_under(tmp_.path())) {
    EXPECT_EQ(rel.rfind("profiles/u1/attachment/", 0), 0U) << rel;
  }
}

// The record's id is the Content-Id without its angle brackets, while the file name is reduced
// further: "a/b?c*" is stored as "bc", with the refused characters dropped. A subtype is added as
// an extension, so "dir/" yields no file alone but ".gif" with gif. A subtype holding a separator
// is refused.
TEST_F(AttachmentStore, InlineFileNamesAndRecords) {
  struct Case {
    const char* content_id;
    std::optional<std::string_view> subtype;
    const char* record_id;  // nullptr: no record
    const char* file_name;
  };
  const Case cases[] = {
      {"<image001.png.01D6>", std::nullopt, "image001.png.01D6", "image001.png.01D6"},
      {"<image002.png.01D6>", "png", "image002.png.01D6", "image002.png.01D6.png"},
      {"<a/b?c*>", std::nullopt, "a/b?c*", "bc"},
      {"<..\\..\\up>", std::nullopt, "..\\..\\up", "up"},
      {"<dir/>", std::nullopt, nullptr, nullptr},
      {"<..>", std::nullopt, nullptr, nullptr},
      {"<.>", std::nullopt, nullptr, nullptr},
      {"<>", std::nullopt, nullptr, nullptr},
      {"<dir/>", "gif", "dir/", ".gif"},
      {"<pic>", "../../evil", nullptr, nullptr},
      {"<pic>", "x\\y", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_id);
    const auto record = store_inline_file(c.content_id, "img", c.subtype);
    if (c.record_id == nullptr) {
      EXPECT_FALSE(record.has_value());
      continue;
    }
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->at("content_id").as_string(), c.record_id);
    EXPECT_EQ(record->at("file_path").as_string(), folder() + separator + c.file_name);
    // The expected path is built from the folder and the table's name, so this also shows that the
    // file really lies there.
    EXPECT_EQ(read_file(folder() + separator + c.file_name), "img");
    EXPECT_EQ(record->begin()->key(), "content_id");
  }
  for (const auto& rel : files_under(tmp_.path())) {
    EXPECT_EQ(rel.rfind("profiles/u1/attachment/", 0), 0U) << rel;
  }
}

// A NUL would cut the name short at the system call, so the file written
// would not be the one the record names: it becomes "_" like every control
// character, and the file is the record's.
TEST_F(AttachmentStore, NulInsideANameNeverCutsTheFileName) {
  // The length is given because the plain constructor would stop at the NUL and pass on just
  // "<nul". The ten bytes include the NUL and both brackets.
  const auto inline_record = store_inline_file(std::string("<nul\0.exe>", 10), "img");
  ASSERT_TRUE(inline_record.has_value());
  EXPECT_EQ(inline_record->at("file_path").as_string(), folder() + separator + "nul_.exe");
  const auto attachment = store_attachment(std::string_view("a\0b", 3), "x");
  ASSERT_TRUE(attachment.has_value());
  EXPECT_TRUE(std::string(attachment->at("path").as_string()).ends_with("_a_b"));
  // As with other names, the record keeps the original bytes, NUL included.
  EXPECT_EQ(attachment->at("name").as_string(), std::string_view("a\0b", 3));
  EXPECT_EQ(read_file(std::string(attachment->at("path").as_string())), "x");
  // Two saves, two files: nothing was written under a shortened name such as "nul".
  EXPECT_EQ(files_under(folder()).size(), 2u);
}

TEST_F(AttachmentStore, InlineFileAlreadyPresentIsNotRewritten) {
  const auto first = store_inline_file("<logo>", "original");
  // Unlike attachments, inline files get no counter: the same Content-Id leads to the same path,
  // and the content stored first stays.
  const auto again = store_inline_file("<logo>", "another message's bytes");
  ASSERT_TRUE(first && again);
  EXPECT_EQ(again->at("file_path"), first->at("file_path"));
  EXPECT_EQ(read_file(std::string(again->at("file_path").as_string())), "original");
}

TEST_F(AttachmentStore, NamesEveryPlatformTakesAtMost200Bytes) {
  std::string chinese;
  // The character takes three bytes in UTF-8, so the name passes the 200-byte limit with 100
  // characters. The limit counts bytes, not characters.
  for (int i = 0; i < 100; ++i) chinese += "报";  // 300 bytes
  struct NameCase {
    const char* what;
    std::string name;
    std::string stored_suffix;  // after "<seconds>_"; "" checks only the bound and the ending
    std::string ending;
  };
  const NameCase cases[] = {
      {"a forwarded message's long Chinese subject", chinese + ".eml", "", ".eml"},
      {"a long ASCII name", std::string(300, 'n') + ".pdf", "", ".pdf"},
      {"a device name of Windows", "con.txt", "con.txt", ""},
      {"trailing dot and blank", "report. ", "report", ""},
      {"characters Windows refuses", "Q3|Q4 \"final\".xlsx", "Q3_Q4 _final_.xlsx", ""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto record = store_attachment(c.name, "payload");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->at("name").as_string(), c.name);
    const fs::path path = mb::platform::utf8_path(std::string(record->at("path").as_string()));
    EXPECT_EQ(path.parent_path(), mb::platform::utf8_path(folder()));
    const std::string file_name = mb::platform::path_utf8(path.filename());
    // The bound covers the whole stored name, stamp included.
    EXPECT_LE(file_name.size(), 200u);
    if (!c.stored_suffix.empty()) {
      // "con.txt" keeps its spelling because the stamp before it already makes the stored name
      // something other than the device name. The trailing dot and blank of "report. " are
      // dropped.
      EXPECT_EQ(file_name.substr(file_name.find('_') + 1), c.stored_suffix);
    }
    // Rows without an ending pass here trivially, since each string ends with the empty one.
    EXPECT_TRUE(file_name.ends_with(c.ending)) << file_name;
    EXPECT_EQ(read_file(path), "payload");
  }
}

// Inline files carry no time prefix, so a device name has to be altered itself: "con.txt" becomes
// "con_.txt" and "AUX" with png becomes "AUX_.png".
TEST_F(AttachmentStore, InlineNamesEveryPlatformTakes) {
  const std::string long_id(300, 'n');
  struct InlineNameCase {
    std::string content_id;
    std::optional<std::string_view> subtype;
    std::string file_name;  // "" checks only the bound
  };
  const InlineNameCase cases[] = {
      {"<con.txt>", std::nullopt, "con_.txt"},
      {"<AUX>", "png", "AUX_.png"},
      {"<report. >", std::nullopt, "report"},
      {"<" + long_id + ">", "png", ""},
      {"<" + long_id + "x>", "png", ""},
  };
  std::set<std::string> long_names;
  for (const InlineNameCase& c : cases) {
    SCOPED_TRACE(c.content_id);
    // The content includes the id, so if the two long ids were cut to the same file, the second
    // would read back the first one's bytes, because a present file is not rewritten.
    const auto record = store_inline_file(c.content_id, "img " + c.content_id, c.subtype);
    ASSERT_TRUE(record.has_value());
    const std::string path(record->at("file_path").as_string());
    const std::string file_name = fs::path(path).filename().string();
    if (!c.file_name.empty()) {
      EXPECT_EQ(file_name, c.file_name);
    }
    EXPECT_LE(file_name.size(), 200u);
    if (c.file_name.empty()) {
      EXPECT_TRUE(file_name.ends_with(".png")) << file_name;
      // A set keeps equal names once, so its size at the end tells whether the two long ids got
      // different files.
      long_names.insert(file_name);
    }
    EXPECT_EQ(read_file(path), "img " + c.content_id);
  }
  // Two long Content-Ids alike in their first 200 bytes keep files of their own.
  EXPECT_EQ(long_names.size(), 2u);
}

TEST_F(AttachmentStore, FolderThatCannotBeCreatedSavesNothing) {
  fs::create_directories(tmp_.path().string() + "/profiles");
  // A regular file now stands where the user folder belongs, so no attachment folder can be
  // created below it.
  std::ofstream(user_) << "a file where the user folder should be";
  EXPECT_THROW(attachment_data_path(), fs::filesystem_error);
  // The folder error thrown above does not escape from the two store functions; they report it as
  // an empty result.
  EXPECT_FALSE(store_attachment("a.txt", "x").has_value());
  EXPECT_FALSE(store_inline_file("<b>", "x").has_value());
}

TEST(SaveFile, NeverReplacesWhatStandsAtThePath) {
  mb_test::TempDir tmp;
  const std::string file = tmp.path().string() + "/kept.bin";
  const std::string dir = tmp.path().string() + "/a-folder";
  fs::create_directory(dir);
  // Eleven bytes with the NUL in the middle, given by length so that the whole string is saved.
  save_file(file, std::string("first\0bytes", 11));
  save_file(file, "second");
  // The path is a folder, and the call has to return without throwing and without touching it.
  save_file(dir, "would-be file");
  EXPECT_EQ(read_file(file), std::string("first\0bytes", 11));
  EXPECT_TRUE(fs::is_directory(dir));
  // The full listing also rules out leftovers such as a temporary file from the two saves that
  // were not carried out.
  EXPECT_EQ(files_under(tmp.path()), (std::set<std::string>{"kept.bin"}));
}

// "/", "\" and ":" all count as separators on every platform, and the last of any kind decides:
// "a/b\c:d" gives "d". A trailing separator gives an empty name, and ".." comes back unchanged, so
// callers have to deal with both themselves.
TEST(LastPathComponent, CutsAfterTheLastSeparatorOfAnyPlatform) {
  const std::pair<const char*, const char*> cases[] = {
      {"report.pdf", "report.pdf"}, {"a/b", "b"},   {"a\\b", "b"},   {"c:d", "d"},
      {"a/b\\c:d", "d"},            {"a:b/c", "c"}, {"dir/", ""},    {"", ""},
      {"../../x.exe", "x.exe"},     {"..", ".."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(last_path_component(in), out) << in;
}

}  // namespace
