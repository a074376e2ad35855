#pragma once
// vantry-cli copy [--to PHONE-FOLDER] PATH... | copy --resume

#include <string>
#include <vector>

namespace vantry {

// args are the words after "copy". Ends the process with the copy's exit status.
int copyCommand(const std::vector<std::string>& args);

}  // namespace vantry
