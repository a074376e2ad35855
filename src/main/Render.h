#pragma once
// Render mode: the throughput views drawn into window.png, menu.png and bar.png in folder,
// with the demonstration data, without a phone or the tray. Always returns 0.

#include <string>

namespace vantry {

int runRender(const std::string& folder, bool slow);

}  // namespace vantry
