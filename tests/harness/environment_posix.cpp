/*
 * Sets and removes variables through the POSIX calls, replacing a value already present.
 */
#include "harness/environment.h"

#include <cstdlib>

namespace mb_test {

void set_environment(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unset_environment(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace mb_test
