/*
 * Checks that passwords and OAuth refresh tokens survive being locked into a marked text form and
 * unlocked again, and that damaged, relabelled or foreign values throw. Both kinds depend on a key
 * that comes from an environment variable or, when that is unset, from a file in the user folder
 * that the first lock creates. The variable and the user folder are process-wide state, so the
 * fixture sets both before each test and puts the variable back afterwards. Several tests switch
 * the folder or the variable halfway, and the order of their steps matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "config/config.h"
#include "serivces/password_key.h"
#include "serivces/util.h"
#include "harness/environment.h"
#include "harness/file_access.h"
#include "harness/temp_dir.h"
#include "text/base64.h"

namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string, not as an error. Binary mode keeps key bytes that look
// like line ends unchanged on Windows.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets its own user folder and starts without the key variable.
class StoredPassword : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // once the variable is unset on the next line. A variable set to an empty text still counts as
    // set and is restored as such.
    if (const char* old = std::getenv(kPasswordKeyEnv)) saved_env_ = old;
    mb_test::unset_environment(kPasswordKeyEnv);
    config::set_user_path(user_.path().string());
  }
  void TearDown() override {
    if (saved_env_) {
      mb_test::set_environment(kPasswordKeyEnv, saved_env_->c_str());
    } else {
      mb_test::unset_environment(kPasswordKeyEnv);
    }
  }

  mb_test::TempDir user_;
  std::optional<std::string> saved_env_;
};

// The length 10 keeps the NUL and the text after it. The "enc1:" entry checks that a password
// resembling a stored value is locked like the others and not passed through.
const std::string kPasswords[] = {
    "",
    "hunter2",
    "pässwörd with spaces",
    "密码Mima123!",
    std::string("nul\0inside", 10),
    "enc1:looks-like-a-stored-form",
    std::string(4096, 'p'),
};

TEST_F(StoredPassword, RoundTripsAndHidesThePassword) {
  ::testing::internal::CaptureStderr();
  for (const auto& password : kPasswords) {
    SCOPED_TRACE(password.substr(0, 32));
    const std::string stored = lock_password(password);
    EXPECT_EQ(unlock_password(stored), password);
    // An empty string is found at position 0 of any text, so the search would fail for the empty
    // password.
    if (password.size() > 3) {
      EXPECT_EQ(stored.find(password), std::string::npos);
    }
    const std::string again = lock_password(password);
    EXPECT_NE(again, stored) << "a fresh nonce per lock";
    EXPECT_EQ(unlock_password(again), password);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(log.find(file_text(password_key_file_path())), std::string::npos);
}

// Only the exact lower-case "enc1:" at the very start marks a stored form; a different case,
// another number or a leading space leaves the value as clear text, returned unchanged.
TEST_F(StoredPassword, ClearTextFromEarlierVersionsPassesThrough) {
  const char* cases[] = {"", "hunter2", "ENC1:upper-case marker is not ours", "enc2:future", " enc1:x"};
  for (const char* clear : cases) EXPECT_EQ(unlock_password(clear), clear) << clear;
  EXPECT_FALSE(fs::exists(password_key_file_path())) << "clear text needs no key";
}

TEST_F(StoredPassword, TamperedStoredFormFails) {
  const std::string stored = lock_password("hunter2");
  // Five is the length of "enc1:", the same offset that the loop adds back when it edits the full
  // value.
  const std::string payload = stored.substr(5);
  // Every single-character change of the payload is caught.
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '=') continue;
    std::string damaged = stored;
    // 'A' is the replacement unless the character already is 'A', so the value really changes at
    // each position tried.
    damaged[5 + i] = damaged[5 + i] == 'A' ? 'B' : 'A';
    EXPECT_THROW(unlock_password(damaged), std::runtime_error) << "position " << i;
  }
  const std::string broken[] = {
      "enc1:",
      "enc1:!!!!",
      stored.substr(0, stored.size() - 4),
      "enc1:" + mb::text::base64_encode(std::string(27, 'x')),
      stored + "AAAA",
  };
  for (const auto& value : broken) EXPECT_THROW(unlock_password(value), std::runtime_error) << value;
}

TEST_F(StoredPassword, OAuthSignInIsToldApartAndBoundToItsProvider) {
  const std::string token = "rt-refresh-token-of-the-provider";
  const std::string stored = lock_refresh_token("microsoft", token);
  EXPECT_EQ(stored.rfind("oauth1:microsoft:", 0), 0u) << stored;
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_TRUE(is_oauth_sign_in(stored));
  // The same token locked as a password is not taken for a sign-in: the marker in front decides,
  // not the content.
  EXPECT_FALSE(is_oauth_sign_in(lock_password(token)));
  EXPECT_FALSE(is_oauth_sign_in("hunter2"));
  const StoredSignIn back = unlock_refresh_token(stored);
  EXPECT_EQ(back.provider, "microsoft");
  EXPECT_EQ(back.refresh_token, token);

  const std::string sealed = stored.substr(std::string("oauth1:microsoft:").size());
  const std::string refused[] = {
      "oauth1:google:" + sealed,  // the provider name is bound into the tag
      "enc1:" + sealed,           // and so is the marker: no password either
      "oauth1::" + sealed,
      "oauth1:microsoft",
      "oauth1:microsoft:" + sealed.substr(1),
  };
  for (const auto& value : refused) {
    EXPECT_ANY_THROW({
      if (value.starts_with("enc1:")) unlock_password(value); else unlock_refresh_token(value);
    }) << value;
  }
  // A colon ends the provider name in the stored form, so a name containing one could not be split
  // off again.
  EXPECT_ANY_THROW(lock_refresh_token("a:b", token));
  EXPECT_ANY_THROW(lock_refresh_token("", token));
}

TEST_F(StoredPassword, KeyFileIsCreatedPrivateOnceAndReused) {
  const std::string path = password_key_file_path();
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(user_.path()));
  ASSERT_FALSE(fs::exists(path));

  const std::string stored = lock_password("hunter2");
  ASSERT_TRUE(fs::is_regular_file(path));
  // The permission check runs only where access_lists_kept() reports that it can mean something.
  if (mb_test::access_lists_kept()) {
    EXPECT_TRUE(mb_test::owner_only(path));
  }
  const std::string key = file_text(path);
  EXPECT_EQ(key.size(), 32U);

  lock_password("other");
  EXPECT_EQ(file_text(path), key) << "the key is never replaced";

  // Another installation has its own key and cannot read this one's passwords...
  mb_test::TempDir other;
  config::set_user_path(other.path().string());
  EXPECT_THROW(unlock_password(stored), std::runtime_error);
  // ...until it is given this key file.
  fs::remove(password_key_file_path());
  // copy_file() throws if the target exists, so any key in this folder has to be removed first;
  // removing a missing file is no error.
  fs::copy_file(path, password_key_file_path());
  EXPECT_EQ(unlock_password(stored), "hunter2");
}

TEST_F(StoredPassword, DamagedKeyFileIsRefusedNotReplaced) {
  // The temporary stream closes at the end of this statement, so the five bytes are on disk before
  // the key is read.
  std::ofstream(password_key_file_path(), std::ios::binary) << "short";
  // Writing a new key over a damaged one would leave the passwords locked with the old key
  // unreadable for good.
  EXPECT_THROW(lock_password("hunter2"), std::runtime_error);
  EXPECT_EQ(file_text(password_key_file_path()), "short");
}

TEST_F(StoredPassword, KeyFromTheEnvironment) {
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  std::string raw;
  // Builds the bytes 0 to 31, the same values that the hex text spells out in 64 digits.
  for (int i = 0; i < 32; ++i) raw.push_back(static_cast<char>(i));

  mb_test::set_environment(kPasswordKeyEnv, hex.c_str());
  const std::string stored = lock_password("hunter2");
  EXPECT_FALSE(fs::exists(password_key_file_path())) << "no key file when the variable is set";

  // The base64 form of the same 32 bytes is the same key.
  mb_test::set_environment(kPasswordKeyEnv, mb::text::base64_encode(raw).c_str());
  EXPECT_EQ(unlock_password(stored), "hunter2");

  // This is well-formed hex for 32 bytes too, but a different key, so unlocking has to fail.
  mb_test::set_environment(kPasswordKeyEnv, std::string(64, 'f').c_str());
  EXPECT_THROW(unlock_password(stored), std::runtime_error);

  // In order: too few digits, hex for only four bytes, the right length with letters that are not
  // hex, and base64 for only three bytes.
  const char* unusable[] = {"abc", "00010203", "zz0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                            "AAAA"};
  for (const char* value : unusable) {
    mb_test::set_environment(kPasswordKeyEnv, value);
    // A try block is used instead of EXPECT_THROW because the message has to be searched for the
    // key text.
    try {
      lock_password("hunter2");
      ADD_FAILURE() << "accepted key " << value;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).find(value), std::string::npos) << "key text in the failure";
    }
  }
}

}  // namespace
