#pragma once

#include "uint128.h"

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <string_view>

// The bytes of a table or an input as a JSON string: well-formed UTF-8 as it is, and each byte
// that is not part of it as the text \xNN (see wellFormedUtf8), so that the output is always
// valid JSON and no byte is dropped.
nlohmann::json jsonText(std::string_view bytes);

// One object as one line of JSON Lines.
void writeJsonLine(std::ostream &out, const nlohmann::json &object);

// A count of addresses as a JSON number: exact up to 2^64, and as a double past it, where an
// IPv6 count can reach.
nlohmann::json jsonCount(Uint128 count);
