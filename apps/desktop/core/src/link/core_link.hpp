// The parts of the core that the use cases needing both the Vantle link and the cloud reach:
// the cloud client and the Vantle link's context.
#pragma once

#include <memory>

#include "cloud/client.hpp"
#include "vantle/core_context.hpp"

namespace quorvel::link {

struct CoreLink {
  std::shared_ptr<cloud::CloudClient> cloud;
  vantle::ContextPtr vantle;
};
using CoreLinkPtr = std::shared_ptr<const CoreLink>;

}  // namespace quorvel::link
