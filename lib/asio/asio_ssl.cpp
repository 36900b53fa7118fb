// Asio's TLS layer, compiled once (see asio.cpp).
#include <boost/asio/ssl/impl/src.hpp>
