#include "harness/environment.h"

#include <cstdlib>

namespace mb_test {

void set_environment(const std::string& name, const std::string& value) { ::_putenv_s(name.c_str(), value.c_str()); }
// An empty value removes the variable on Windows.
void unset_environment(const std::string& name) { ::_putenv_s(name.c_str(), ""); }

}  // namespace mb_test
