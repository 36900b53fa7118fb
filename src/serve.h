#pragma once
#include "command_line.h"

// Chooses the port from `options.port` upward, builds the route table,
// listens on `options.listen` (serving only requests that the admission
// rules let through), logs "port:<n>" and runs the event loop on the calling
// thread until SIGTERM or SIGINT stops it cleanly (graceful_stop.h). Returns
// 0 after such a stop, everything torn down; non-zero when listening fails
// (the error line names the address and port).
int start_serve(const StartOptions& options);
