// Asio's own code, compiled once for the whole program instead of in every
// file that includes an Asio header (BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
