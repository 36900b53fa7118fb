#pragma once
// Earlier versions created the store, its write-ahead log, the key file and
// the attachments with the default umask, readable by every user of the
// machine. Start-up takes those rights away again, so the files that older
// versions made are kept as the ones made now.
#include <string>

// Makes the store and its companions (-wal, -shm, -journal), the password
// key file, and the attachment folder with everything under it readable and
// writable by the user who runs the service alone (files 0600, folders 0700
// on POSIX). Links are left alone and not followed. A file it cannot change
// is logged and skipped: start-up goes on.
void make_user_files_owner_only();
