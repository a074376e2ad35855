#include "AfcService.h"

namespace vantry::sim {

void serveAfc(Conn&, const std::shared_ptr<AFC>&) {}

}  // namespace vantry::sim
