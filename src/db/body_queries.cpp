/*
 * Holds the SQL that tells stored titles with a content row from those without, by UID range or id
 * list.
 */
#include "db/body_queries.h"

#include "db/list_queries.h"

namespace body_queries {

const std::string_view kTitlesWithoutContent =
    "select t.id, t.msg_id, t.uuid, t.mail_box, t.subject, t.\"to\", t.cc, t.bcc, t.\"from\", t.date, "
    "t.gm_time, t.tag, t.mail_uid_id from mail_title t where t.mail_uid_id = ? and t.uuid <= ? and t.uuid >= ? "
    "and not exists (select 1 from mail_content c where c.title_id = t.id) order by t.uuid desc limit ?";

// Distinct, so a title with several contents is given once.
std::string titles_with_content(std::size_t id_count) {
  return "select distinct title_id from mail_content where title_id in (" + list_queries::placeholders(id_count) +
         ")";
}

}  // namespace body_queries
