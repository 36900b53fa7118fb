#pragma once
// Start-up's pass over what earlier versions left in the user folder, run
// once the store is ready and before anything listens: their files become
// the user's alone (owner_only_files.h), and the passwords they kept in
// clear are locked. When one was, the store is rewritten once (VACUUM) and
// its write-ahead log emptied: the clear text stays neither in a freed page
// or the free space of a page nor in an old frame of the log. Each later
// start finds nothing to lock and rewrites nothing.
//
// A failure is logged and start-up goes on: /login locks a clear password
// it meets, and the service works as before.
void secure_data_at_rest();
