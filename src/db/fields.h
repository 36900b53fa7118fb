#pragma once
// The store's five tables and their columns: one definition shared by table
// creation (name and declared type text, character for character) and by the
// mapping of rows onto records (keys in column order).
#include <array>
#include <span>
#include <string_view>

struct Field {
  std::string_view name;
  std::string_view type;  // the declared type text, as the create statement writes it
};

// Tables in creation order.
inline constexpr std::array<std::string_view, 5> table_list = {
    "mail_setting", "mail_account", "mail_box", "mail_title", "mail_content"};

// The columns of `table` in order; throws std::invalid_argument for a name
// that is not one of table_list.
std::span<const Field> fields(std::string_view table);

// Whether `column` is a column of `table` (an unknown table has none).
bool has_field(std::string_view table, std::string_view column);
