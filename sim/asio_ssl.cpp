// Asio's TLS stream, compiled once (see BOOST_ASIO_SEPARATE_COMPILATION in the build); only the
// simulator serves TLS with Asio.

#include <boost/asio/ssl/impl/src.hpp>
