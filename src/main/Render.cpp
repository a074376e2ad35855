#include "main/Render.h"

namespace vantry {

int runRender(const std::string&, bool) {
    return 0;
}

}  // namespace vantry
