#pragma once
// The four colours the throughput views share (sRGB, opaque).

#include <QColor>

namespace vantry::Look {

inline const QColor amber = QColor::fromRgbF(1.0f, 0.698f, 0.141f);  // the cable
inline const QColor wifi = QColor::fromRgbF(0.486f, 0.784f, 1.0f);   // Wi-Fi
inline const QColor ink = QColor::fromRgbF(0.957f, 0.965f, 0.973f);  // primary text
inline const QColor mute = QColor::fromRgbF(0.49f, 0.525f, 0.565f);  // secondary text

}  // namespace vantry::Look
