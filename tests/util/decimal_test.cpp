/*
 * Pins the contract of parse_decimal: the whole text must be digits and the value must fit the
 * requested type. Anything else gives nullopt, not a clamped, wrapped or partial number.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "text/decimal.h"

namespace {

using mb::text::parse_decimal;

TEST(ParseDecimal, AcceptsOnlyWholeDigitTextThatFits) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> expected;
  };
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
  // -5 is in range for int, so the sign alone causes the refusal.
  EXPECT_EQ(parse_decimal<int>("-5"), std::nullopt);
  EXPECT_EQ(parse_decimal<int>("2147483647"), 2147483647);
  // 2147483648 would fit uint32_t, so the limit follows the template argument.
  EXPECT_EQ(parse_decimal<int>("2147483648"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615"), 18446744073709551615ull);
}

}  // namespace
