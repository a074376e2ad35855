/*
 * Scans the arguments once per option, so the order of the scans decides which mode wins and the
 * order on the command line does not.
 */
#include "main/Entry.h"

#include <algorithm>

namespace vantry {

Mode chooseMode(const std::vector<std::string>& args) {
    Mode mode;
    // Clamping the start to the size keeps an empty args from giving an iterator past the end.
    mode.slow = std::find(args.begin() + std::min<size_t>(1, args.size()), args.end(), "--slow") !=
                args.end();
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--selftest") {
            mode.kind = Mode::Kind::selftest;
            return mode;
        }
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--render") {
            if (i + 1 < args.size()) {
                mode.kind = Mode::Kind::render;
                mode.renderFolder = args[i + 1];
            }
            break;
        }
    return mode;
}

}  // namespace vantry
