#pragma once

#include <optional>
#include <string_view>

// What the configurations in /etc/plexora (sync.conf, update.conf) share in how they read a
// value.

// A byte that no line of a configuration may hold: a control character other than a tab.
bool isConfigControl(unsigned char c);

// What is trimmed around a value: blanks, and the CR of a file with CR LF line ends.
bool isConfigSpace(char c);

// Whether text is a decimal number as a person writes one: an optional minus, digits with an
// optional point and fraction, and an optional exponent. strtod alone would also take
// hexadecimal, "nan", "inf", a plus sign and leading spaces.
bool isDecimal(std::string_view text);

// A share written "10%" or "2.5 %", from 0 to 100 %, as a fraction; nothing for anything else.
std::optional<double> shareOf(std::string_view value);
