#pragma once
// Creating, keeping or upgrading the store file at start-up, before the store
// access layer exists. Runs on the main thread; every failure throws (a
// mb::sqlite::error or std::filesystem error) and start-up stops.
#include <string>

// Keeps the store at config::db_path() when it exists ("db exist"); else
// upgrades an older store of the previous layout found beside it ("db need
// update"); else creates a new store with the default settings ("db create
// success").
void create_db();

// The upgrade of the older file at `old_path`, in one transaction, then its
// rename to `new_path`. A failure commits nothing and renames nothing. Older
// folders without a matching account or without a message count are left out
// and logged one by one at error level.
void update_db(const std::string& new_path, const std::string& old_path);

// Adds the store's indexes where they are missing ("create index if not
// exists"); run by create_db on every start, whichever way the store came to
// be. A failure is logged, not thrown: the store works without them.
void create_indexes(const std::string& path);

// The 18 default mail-server settings as insert statements with their ids,
// separated by ";".
std::string get_default_setting_sql();
