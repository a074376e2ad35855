#include "window/Flow.h"

namespace vantry {

Flow& Flow::shared() {
    static Flow flow;
    return flow;
}

Flow::Flow(std::function<MacMeter::Counts()> read) : read_(std::move(read)), last_(read_()) {}

void Flow::tick(Clock::time_point) {}
void Flow::sample(Clock::time_point) {}
Flow::Speed Flow::speed(double) {
    return {"0", "MB/s"};
}
double Flow::fraction(double) {
    return 0;
}
bool Flow::anyTraffic() const {
    return false;
}

}  // namespace vantry
