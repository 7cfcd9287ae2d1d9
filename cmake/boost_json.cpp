// Boost.JSON for the Windows build, compiled from its header-only form: the one translation
// unit that holds the library's definitions.
#include <boost/json/src.hpp>
