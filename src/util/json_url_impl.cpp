// Boost.JSON's and Boost.URL's compiled parts, built into the program instead of loaded from
// their shared libraries: two fewer libraries to map and relocate at start, direct calls instead
// of calls through the PLT, and the sanitizer builds instrument them like the rest.

#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
