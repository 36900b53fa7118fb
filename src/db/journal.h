#pragma once
// How the store commits. In write-ahead-log mode with synchronous=NORMAL a
// commit appends to db400.db3-wal and does not wait for the disk; the disk
// is flushed when the log is copied back into the store (checkpoints), and a
// crash of the process still keeps every committed transaction. The mode is
// kept in the store file itself, so a file in it opens with any SQLite since
// 3.7.0, and setting it again at a later start writes nothing.
//
// While the service runs, db400.db3-wal and db400.db3-shm sit beside the
// store and the newest commits may live only in the -wal file; the last
// connection to close copies them back and removes both files.
#include <string>

namespace mb::sqlite {
class connection;
}

// Puts the store open on `db` into write-ahead-log mode and gives the mode
// it ends in ("wal", or "delete" when that cannot be done). The log needs
// shared memory beside the file, which network folders do not give: then
// the store keeps (or goes back to) the rollback journal, and that is
// logged. Run once at start-up, alone, on a connection closed afterwards.
std::string use_write_ahead_log(mb::sqlite::connection& db);

// Per-connection settings for every store connection: synchronous=NORMAL in
// write-ahead-log mode (the rollback journal keeps SQLite's default, FULL,
// where NORMAL would be less safe), and secure_delete, so what a statement
// deletes or overwrites (a password, a mail) is zeroed in the page rather
// than left in its free space.
void tune_connection(mb::sqlite::connection& db);
