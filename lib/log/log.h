#pragma once
// Process-wide log: every record goes to standard error as its message text
// alone, one line each. Safe to call from any thread (store workers log
// statements too); a record is written with a single write so lines never mix.
#include <string_view>

namespace mb::log {

enum class level { debug, info, error };

void write(level lvl, std::string_view message);

inline void debug(std::string_view message) { write(level::debug, message); }
inline void info(std::string_view message) { write(level::info, message); }
inline void error(std::string_view message) { write(level::error, message); }

}  // namespace mb::log
