#pragma once
// Our texts are UTF-8, and Qt has no conversion of its own from a string_view.

#include <QString>
#include <string_view>

namespace vantry {

inline QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace vantry
