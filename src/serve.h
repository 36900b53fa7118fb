#pragma once
#include <cstdint>
#include <string>

// Chooses the port from `port` upward, builds the route table, listens on
// `listen_address`, logs "port:<n>" and runs the event loop on the
// calling thread for the rest of the process. Returns (non-zero) only when
// listening fails; the error line names the address and port.
int start_serve(uint16_t port, const std::string& listen_address);
