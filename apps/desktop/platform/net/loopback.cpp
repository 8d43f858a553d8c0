#include "net/loopback.hpp"

#include "text/ascii.hpp"

namespace quorvel::platform::net {

bool is_loopback_host(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return text::ascii_lower(url.encoded_host()) == "localhost";
    default:
      return false;
  }
}

}  // namespace quorvel::platform::net
