#pragma once
// Shared by the parser tests: each parser over a message, a private user
// folder per test (so the attachment folder is the test's own) and small
// helpers to write messages and to read back what a parse saved.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "harness/temp_dir.h"
#include "platform/utf8_path.h"
#include "serivces/parse_email.h"
#include "serivces/parse_email2.h"

namespace parse_test {

// Lines joined with CRLF, as a message arrives over IMAP.
inline std::string mail(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) {
    out.append(line);
    out.append("\r\n");
  }
  return out;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text of a body key, or "<null>" for null, so one EXPECT covers both.
inline std::string text_of(const boost::json::object& body, const char* key) {
  const boost::json::value& v = body.at(key);
  if (v.is_null()) return "<null>";
  return std::string(v.as_string());
}

inline std::vector<std::string> field_of_each(const boost::json::object& body, const char* list,
                                              const char* field) {
  std::vector<std::string> out;
  for (const auto& record : body.at(list).as_array()) {
    out.emplace_back(record.as_object().at(field).as_string());
  }
  return out;
}

// The body each parser gives for a message as IMAP carries it.
inline boost::json::object parse_primary(const std::string& raw) {
  auto message = parse_email::build_message(raw);
  return parse_email::parse_msg_body(message.get(), true);
}

inline boost::json::object parse_fallback(const std::string& raw) {
  auto message = parse_email2::getMessage(raw);
  return parse_email2::parse_msg_body(message.get(), true);
}

// One message and the parsed body a parser should give for it.
struct BodyCase {
  const char* name;
  std::string raw;
  std::string plain;  // "<null>" for null
  std::string html;
  std::vector<std::string> attachment_names;
  std::vector<std::string> inline_ids;
};

inline void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

inline void expect_body(const boost::json::object& body, const BodyCase& c) {
  EXPECT_EQ(text_of(body, "plain"), c.plain);
  EXPECT_EQ(text_of(body, "html"), c.html);
  EXPECT_EQ(field_of_each(body, "attachments", "name"), c.attachment_names);
  EXPECT_EQ(field_of_each(body, "inlinefiles", "content_id"), c.inline_ids);
}

class UserFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<mb_test::TempDir>("mb-parse");
    root_ = dir_->path().string();
    config::set_user_path(root_);
  }
  void TearDown() override { dir_.reset(); }

  std::string attachment_folder() const { return config::atth_path(); }
  // A file of the attachment folder as records and HTML name it: the
  // platform's separator before the file name ("\\" on Windows).
  std::string in_folder(const std::string& file_name) const {
    return attachment_folder() + static_cast<char>(std::filesystem::path::preferred_separator) + file_name;
  }

  // Names of the files the parse left in the attachment folder, sorted.
  std::vector<std::string> saved_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(attachment_folder(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<mb_test::TempDir> dir_;
  std::string root_;
};

}  // namespace parse_test
