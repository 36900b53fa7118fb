/*
 * Checks the two decimal parsers, which take the whole text as one number or return no value, with
 * no partial result and no clamping. One refuses a sign whatever the result type, the other allows
 * a single leading minus.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "text/decimal.h"

namespace {

using mb::text::parse_decimal;
using mb::text::parse_signed_decimal;

TEST(ParseDecimal, AcceptsOnlyWholeDigitTextThatFits) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> expected;
  };
  // Leading zeros are plain digits and no octal mark, so 007 is 7. The row of twenty nines is past
  // the range of 64 bits too, so a wider accumulator checked only after the last digit would not
  // be enough.
  const Case cases[] = {
      {"0", 0u},
      {"007", 7u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},  // one past the top
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12a", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_decimal<std::uint32_t>(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(ParseDecimal, SignedTypesStillRefuseASign) {
  EXPECT_EQ(parse_decimal<int>("-5"), std::nullopt);
  EXPECT_EQ(parse_decimal<int>("2147483647"), 2147483647);
  EXPECT_EQ(parse_decimal<int>("2147483648"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615"), 18446744073709551615ull);
}

TEST(ParseSignedDecimal, TakesALeadingMinusAndNothingElseMore) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> expected;
  };
  // The lowest int64_t has no positive counterpart: reading 9223372036854775808 as a positive
  // int64_t and negating it afterwards would overflow, yet the text with its minus must be
  // accepted.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"-42", -42},
      {"-007", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+1", std::nullopt},
      {"--1", std::nullopt},
      {"- 1", std::nullopt},
      {" -1", std::nullopt},
      {"1-", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_signed_decimal<std::int64_t>(c.text), c.expected) << '"' << c.text << '"';
  }
}

}  // namespace
