#pragma once

#include <string>
#include <string_view>

// Input bytes made safe to quote in a message on a terminal: control characters (C0, DEL and
// C1) and bytes that are not part of well-formed UTF-8 become \xNN, so a hostile file can never
// move the cursor, retitle the window or hide text. Everything else stays as it is.
std::string terminalText(std::string_view bytes);
