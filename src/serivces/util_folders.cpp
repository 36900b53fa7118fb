/*
 * Translates folder names through two tables in turn: "&g0l6P3ux-" becomes "Drafts" and then
 * "草稿箱". A name found in neither passes through unchanged.
 */
#include <array>
#include <utility>

#include "serivces/util.h"

namespace {

using name_pair = std::pair<std::string_view, std::string_view>;

// Servers that name these folders in Chinese list them in modified UTF-7.
constexpr std::array<name_pair, 3> kRawToEnglish{{
    {"&g0l6P3ux-", "Drafts"},            // 草稿箱
    {"&XfJT0ZAB-", "Sent Messages"},     // 已发送
    {"&XfJSIJZk-", "Deleted Messages"},  // 已删除
}};

constexpr std::array<name_pair, 7> kEnglishToDisplay{{
    {"INBOX", "收件箱"},
    {"Sent Messages", "已发送"},
    {"Deleted Messages", "已删除"},
    {"Drafts", "草稿箱"},
    {"Junk", "垃圾邮件"},
    {"Trash", "废件箱"},
    {"Archive", "存档"},
}};

// The result views either the table or the caller's own text, so it must be copied before that
// text goes away.
template <std::size_t N>
std::string_view look_up(const std::array<name_pair, N>& table, std::string_view name) {
  for (const auto& [from, to] : table) {
    if (from == name) return to;
  }
  return name;
}

}  // namespace

std::string GetMailboxCnByEn(std::string_view raw_name) {
  return std::string(look_up(kEnglishToDisplay, look_up(kRawToEnglish, raw_name)));
}

// Accepts the displayed, English and raw forms alike, so callers need not translate first.
bool is_sent_folder(std::string_view mail_box) {
  return mail_box == "已发送" || mail_box == "Sent Messages" || mail_box == "&XfJT0ZAB-";
}
