/*
 * Runs the forgiving base64 decoder over a table of payloads: bytes outside the alphabet are
 * skipped, padding that completes a group ends the data, and an incomplete last group gives no
 * value at all.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "text/base64.h"

namespace {

struct Case {
  const char* text;
  std::optional<std::string> expected;
};

class Base64Loose : public ::testing::TestWithParam<Case> {};

TEST_P(Base64Loose, DecodesForgivingAllButBrokenGroups) {
  EXPECT_EQ(mb::text::base64_decode_loose(GetParam().text), GetParam().expected) << GetParam().text;
}

// A leading = completes no group and is passed over, so =QUJD still gives ABC. QUJDR fails as a
// whole: R starts a group that never fills, and the ABC already decoded is not returned.
INSTANTIATE_TEST_SUITE_P(Payloads, Base64Loose,
                         ::testing::Values(Case{"", ""}, Case{"QUJD", "ABC"},
                                           Case{"QU\r\nJD\r\n", "ABC"}, Case{"Q U*J D", "ABC"},
                                           Case{"QQ==", "A"}, Case{"QUI=", "AB"},
                                           Case{"QQ==trailing junk", "A"}, Case{"QQ", std::nullopt},
                                           Case{"QQ=", std::nullopt}, Case{"QUJDR", std::nullopt},
                                           Case{"=QUJD", "ABC"}));

}  // namespace
