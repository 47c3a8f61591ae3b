#pragma once

#include "uint128.h"

#include <cstddef>
#include <string>
#include <string_view>

// Input bytes made safe to quote in a message on a terminal: control characters (C0, DEL and
// C1) and bytes that are not part of well-formed UTF-8 become \xNN, so a hostile file can never
// move the cursor, retitle the window or hide text. Everything else stays as it is.
std::string terminalText(std::string_view bytes);

// The bytes with each byte that is not part of well-formed UTF-8 written as the four characters
// \xNN, as Python's "backslashreplace" does, and everything else as it is: text that every
// UTF-8 reader (a JSON parser, say) takes, from which no byte was dropped.
std::string wellFormedUtf8(std::string_view bytes);

// The bytes as terminalText gives them, between double quotes; at most longest bytes of them,
// then "...", so that a huge field stays readable in a message.
std::string quoted(std::string_view bytes, std::size_t longest = std::string_view::npos);

// The number in decimal digits: "340282366920938463463374607431768211455".
std::string decimalText(Uint128 value);

// The number with a comma between thousands: "123,456,789".
std::string groupedDigits(Uint128 value);
