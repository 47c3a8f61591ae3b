#pragma once

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <string_view>

// The bytes of a table or an input as a JSON string: well-formed UTF-8 as it is, and each byte
// that is not part of it as the text \xNN (see wellFormedUtf8), so that the output is always
// valid JSON and no byte is dropped.
nlohmann::json jsonText(std::string_view bytes);

// One object as one line of JSON Lines.
void writeJsonLine(std::ostream &out, const nlohmann::json &object);
