#pragma once
// Statement texts of the body batch, apart from the batch's steps. Fixed
// pieces and "?" placeholders only: every value is bound by the caller in the
// order the comments give.
#include <cstddef>
#include <string>
#include <string_view>

namespace body_queries {

// The account's titles without a content record between two UIDs, highest
// UID first, as title records (for nocontent_title_list).
// Values: account, highest UID, lowest UID, how many.
extern const std::string_view kTitlesWithoutContent;

// The title ids among `id_count` given ones that have a content record, as
// one-column rows. Values: the ids.
std::string titles_with_content(std::size_t id_count);

}  // namespace body_queries
