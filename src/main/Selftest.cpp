#include "main/Selftest.h"

namespace vantry {

int runSelftest(std::ostream& out) {
    out << "selftest FAIL (not built)\n";
    return 1;
}

}  // namespace vantry
