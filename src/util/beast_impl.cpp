// Beast's compiled parts that the HTTP transports and the simulator use, built once for the whole
// program: every file is compiled with BOOST_BEAST_SEPARATE_COMPILATION, so Beast's headers only
// declare these functions. <boost/beast/src.hpp> would also build WebSocket, zlib and the test
// stream, which take twice as long as these; a Beast part used later links only once its .ipp
// is listed here.

#define BOOST_BEAST_SOURCE  // as <boost/beast/src.hpp> does: instantiates the parsers here

#include <boost/beast/core/detail/config.hpp>
#include <boost/beast/core/detail/impl/temporary_buffer.ipp>
#include <boost/beast/core/impl/error.ipp>
#include <boost/beast/core/impl/flat_static_buffer.ipp>
#include <boost/beast/core/impl/saved_handler.ipp>
#include <boost/beast/core/impl/static_buffer.ipp>
#include <boost/beast/core/impl/string.ipp>
#include <boost/beast/http/detail/basic_parser.ipp>
#include <boost/beast/http/detail/rfc7230.ipp>
#include <boost/beast/http/impl/basic_parser.ipp>
#include <boost/beast/http/impl/error.ipp>
#include <boost/beast/http/impl/field.ipp>
#include <boost/beast/http/impl/fields.ipp>
#include <boost/beast/http/impl/rfc7230.ipp>
#include <boost/beast/http/impl/status.ipp>
#include <boost/beast/http/impl/verb.ipp>
