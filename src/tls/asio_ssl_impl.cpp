// Boost.Asio's TLS implementation, compiled here alone (BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/ssl/impl/src.hpp>
