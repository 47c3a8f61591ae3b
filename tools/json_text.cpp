/*
 * Turns bytes into JSON strings and prints objects unindented, each on one line.
 */
#include "json_text.h"

#include "terminal_text.h"

#include <ostream>

nlohmann::json jsonText(std::string_view bytes)
{
    return wellFormedUtf8(bytes);
}

void writeJsonLine(std::ostream &out, const nlohmann::json &object)
{
    out << object.dump() << '\n';
}
