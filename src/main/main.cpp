// The vantry executable: computes the start-up values and runs the chosen mode.

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/Log.h"
#include "base/Startup.h"
#include "main/Entry.h"
#include "main/Selftest.h"

int main(int argc, char** argv) {
    using namespace vantry;
    std::vector<std::string> args(argv, argv + argc);
    startUp();

    Mode mode = chooseMode(args);
    switch (mode.kind) {
        case Mode::Kind::selftest:
            return runSelftest(std::cout);
        case Mode::Kind::render:
            std::cerr << "vantry: render mode is not built yet\n";
            return 2;
        case Mode::Kind::normal:
            std::cerr << "vantry: the desktop application is not built yet; try --selftest\n";
            return 2;
    }
    return 2;
}
