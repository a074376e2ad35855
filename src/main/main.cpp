// The vantry executable: computes the start-up values and runs the chosen mode.

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/App.h"
#include "base/Log.h"
#include "base/Startup.h"
#include "main/Entry.h"
#include "main/Render.h"
#include "main/Selftest.h"

// startUp() runs before the mode is chosen, so all three modes start from the same state; the
// chosen mode's return value becomes the exit status.
int main(int argc, char** argv) {
    using namespace vantry;
    std::vector<std::string> args(argv, argv + argc);
    startUp();

    Mode mode = chooseMode(args);
    switch (mode.kind) {
        case Mode::Kind::selftest:
            return runSelftest(std::cout);
        case Mode::Kind::render:
            return runRender(mode.renderFolder, mode.slow);
        case Mode::Kind::normal:
            return runApp(argc, argv);
    }
    // Reached only if kind holds none of the named values, as each case returns.
    return 2;
}
