// Whether a URL names this machine, the one place plain http is let through.
#pragma once

#include <boost/url/url_view.hpp>

namespace quorvel::platform::net {

// True for an IPv4 host in 127.0.0.0/8, the IPv6 host ::1 and the name "localhost" in any case.
bool is_loopback_host(const boost::urls::url_view& url);

}  // namespace quorvel::platform::net
