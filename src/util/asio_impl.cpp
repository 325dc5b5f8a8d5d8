// Asio's compiled parts, built once for the whole program: every file is compiled with
// BOOST_ASIO_SEPARATE_COMPILATION, so Asio's headers only declare these functions.

#include <boost/asio/impl/src.hpp>
