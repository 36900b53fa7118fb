#pragma once
// Setting and removing a variable of the test process's own environment
// (setenv and unsetenv are POSIX; Windows has _putenv_s).
#include <string>

namespace mb_test {

void set_environment(const std::string& name, const std::string& value);
void unset_environment(const std::string& name);

}  // namespace mb_test
