// Asio's and Beast's compiled parts, built once for the whole program: every file is compiled with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION, so the headers only
// declare these functions.

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
