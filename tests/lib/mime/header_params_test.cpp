#include "mime/header_params.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Case {
  const char* value;
  const char* name;
  std::optional<std::string> expected;
};

class HeaderParameter : public ::testing::TestWithParam<Case> {};

TEST_P(HeaderParameter, ReadsTheParameterAsWritten) {
  const Case& c = GetParam();
  EXPECT_EQ(mb::mime::header_parameter(c.value, c.name), c.expected) << c.value;
}

INSTANTIATE_TEST_SUITE_P(
    Values, HeaderParameter,
    ::testing::Values(
        Case{"attachment; filename=a.pdf", "filename", "a.pdf"},
        Case{"attachment; FileName=\"a b.pdf\"", "filename", "a b.pdf"},
        Case{"attachment; filename=\"x;y.pdf\"; size=3", "filename", "x;y.pdf"},
        Case{"attachment; filename=\"q\\\"uote.txt\"", "filename", "q\"uote.txt"},
        Case{"attachment; filename=\"  spaced.txt  \"", "filename", "spaced.txt"},
        Case{"attachment; size=3", "filename", std::nullopt},
        Case{"attachment", "filename", std::nullopt},
        Case{"attachment; filename=\"=?utf-8?B?5L2g?=\"", "filename", "=?utf-8?B?5L2g?="},
        Case{"attachment; filename*=utf-8''%E4%BD%A0%E5%A5%BD.txt", "filename", "\u4f60\u597d.txt"},
        Case{"attachment; filename*=UTF-8'zh'%E4%BD%A0", "filename", "\u4f60"},
        Case{"attachment; filename*0*=gbk''%C4%E3; filename*1=.doc", "filename", "\u4f60.doc"},
        Case{"attachment; filename*1=b.txt; filename*0=a", "filename", "ab.txt"},
        Case{"attachment; filename=plain.txt; filename*=utf-8''%E4%BD%A0", "filename", "\u4f60"},
        // A charset iconv does not know, or one carrying iconv options.
        Case{"attachment; filename*=x-none''abc%41", "filename", "abcA"},
        Case{"attachment; filename*=utf-8//IGNORE''a%FFb", "filename", "a\u00ffb"},
        // Raw bytes that are not UTF-8 read one character per byte.
        Case{"attachment; filename=\"\xc4\xe3.txt\"", "filename", "\u00c4\u00e3.txt"}));

}  // namespace
