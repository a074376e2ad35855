// What `vantry-cli run` prints about files on their way to the phone: a line when sending
// has lasted a second and one when all are there, nothing per file, and no arrival when the
// disk closed with files kept on this computer.

#include <gtest/gtest.h>

#include "cli/Sending.h"

using namespace vantry;

namespace {

TEST(CliSending, OneLineEachWayForSendingThatLasts) {
    struct Step {
        const char* name;
        double at;  // seconds
        disk::Outgoing outgoing;
        bool mounted;
        const char* printed;  // nullptr: nothing
    };
    const Step steps[] = {
        {"nothing yet", 0, {0, 0}, true, nullptr},
        {"three start", 0.1, {3, 12'400'000}, true, nullptr},
        {"still going a second on", 1.2, {3, 12'400'000}, true,
         "Sending 3 files to the iPhone… 12.4 MB left"},
        {"one arrived", 1.5, {2, 8'000'000}, true, nullptr},
        {"a fourth joins", 2.0, {3, 9'000'000}, true, nullptr},
        {"all there", 2.5, {0, 0}, true, "All files are on the iPhone."},
        {"still none", 3.0, {0, 0}, true, nullptr},
        // A small file that goes at once: neither line.
        {"one small file", 4.0, {1, 4'000}, true, nullptr},
        {"there at once", 4.01, {0, 0}, true, nullptr},
        {"one that lasts", 5.0, {1, 4'000}, true, nullptr},
        {"a tick", 7.0, {1, 4'000}, true, "Sending 1 file to the iPhone…"},
        // The disk closed with the file kept here: the count falls, but nothing arrived.
        {"disk closed", 8.0, {0, 0}, false, nullptr},
        {"back and sent again", 20.0, {1, 4'000}, true, nullptr},
        {"a tick again", 22.0, {1, 4'000}, true, "Sending 1 file to the iPhone…"},
        {"and there", 22.5, {0, 0}, true, "All files are on the iPhone."},
    };
    cli::SendingNotes notes;
    const Clock::time_point start = Clock::now();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        auto at = start + std::chrono::duration_cast<Clock::duration>(Seconds(step.at));
        const auto line = notes.next(step.outgoing, step.mounted, at);
        if (step.printed) {
            ASSERT_TRUE(line.has_value());
            EXPECT_EQ(*line, step.printed);
        } else {
            EXPECT_FALSE(line.has_value()) << *line;
        }
    }
}

}  // namespace
