// Boost.JSON's compiled part, for the Windows build (cmake/windows_dependencies.cmake).
#include <boost/json/src.hpp>
