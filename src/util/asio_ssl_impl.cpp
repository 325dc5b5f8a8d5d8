// Asio's TLS stream, compiled once (see BOOST_ASIO_SEPARATE_COMPILATION in the build): the
// platform client's https connections and the simulator's TLS listener both use it.

#include <boost/asio/ssl/impl/src.hpp>
