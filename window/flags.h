#pragma once

#include <QIcon>
#include <QSize>

#include <string_view>

inline constexpr QSize flagSize { 18, 12 };

// The flag of an ISO 3166 code from the flags built into the program, drawn at flagSize for a
// screen of devicePixelRatio; a null icon where the program has no such flag.
QIcon flagIcon(std::string_view code, qreal devicePixelRatio);
