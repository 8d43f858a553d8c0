// The one translation unit that compiles Asio, its TLS layer and Beast
// (the rest of the project includes them with separate compilation on).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
// Debian ships Boost.URL without a compiled library: build it here too.
#include <boost/url/src.hpp>
