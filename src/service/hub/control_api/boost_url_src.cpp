// Boost.URL compiled from its headers, for targets where no Boost.URL library is at hand
// (the MinGW-w64 cross build). CMake adds this file only there, so the definitions are
// compiled exactly once.
#include <boost/url/src.hpp>
