// Saving when the write itself fails (the file system refuses to let the file
// grow): an inline part still gets its record, an attachment none, and the
// failure is logged with the message being parsed; no temporary file stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/config.h"
#include "harness/file_size_limit.h"
#include "harness/temp_dir.h"
#include "serivces/attachment_store.h"
#include "serivces/part_failure_log.h"

namespace {

TEST(AttachmentWriteFailure, InlineRecordStaysAttachmentRecordGoesFailureLogged) {
  mb_test::TempDir tmp;
  config::set_user_path(tmp.path().string() + "/u1");
  const std::string folder = config::atth_path();
  const std::string big(64 * 1024, 'x');
  std::optional<boost::json::object> inline_record, attachment;
  std::string log;
  {
    const mb_test::FileSizeLimit limit(16 * 1024);
    const part_failure_scope scope("title 77");
    ::testing::internal::CaptureStderr();
    inline_record = store_inline_file("<big-image>", big);
    attachment = store_attachment("big.bin", big);
    log = ::testing::internal::GetCapturedStderr();
  }
  ASSERT_TRUE(inline_record.has_value());
  EXPECT_EQ(inline_record->at("file_path").as_string(), folder + "/big-image");
  EXPECT_FALSE(attachment.has_value());
  EXPECT_NE(log.find("title 77: attachment \"big.bin\" not saved: "), std::string::npos) << log;
  EXPECT_NE(log.find("title 77: "), log.rfind("title 77: ")) << "the inline file's failure is not logged: " << log;
  // Neither the files nor their temporary files are left.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
