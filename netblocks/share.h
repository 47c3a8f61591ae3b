#pragma once

#include "failure.h"

#include <string_view>

// How a share is written, for the messages that refuse one.
inline constexpr std::string_view shareForm = "a share from 0% to 100%, such as 10%";

// The percent that text gives, as a person writes a limit of change: a decimal number from 0 to
// 100 ("10", "0.5", "1e1"), with or without a percent sign after it ("10%", "10 %") and blanks
// around it. A sign, hexadecimal, "nan", an infinity, nothing, or anything after the number but
// the percent sign is refused: strtod alone would take most of them, and a guard that read
// "ten" as no limit would let every change through. A refusal says what a share looks
// like.
Result<double> percentOf(std::string_view text);
