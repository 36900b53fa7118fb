#pragma once
// Each folder's UIDVALIDITY as last seen on the server, so that titles
// stored under an earlier value are never taken for the messages that now
// carry their UIDs (a folder recreated on the server reuses UIDs under a new
// value). A table of its own, added to any store (new or older) without
// changing an existing table or row:
//   mail_box_uidvalidity(account_id, mail_box, uidvalidity), one row per
//   folder of an account, mail_box in wire form as in mail_title.
#include <string_view>

inline constexpr std::string_view folder_validity_table_sql =
    "create table if not exists mail_box_uidvalidity ("
    "\"account_id\" integer not null, \"mail_box\" text not null, \"uidvalidity\" integer not null, "
    "primary key (\"account_id\", \"mail_box\"))";
