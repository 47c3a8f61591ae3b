#include "json_text.h"

#include "terminal_text.h"

#include <limits>
#include <ostream>

nlohmann::json jsonText(std::string_view bytes)
{
    return wellFormedUtf8(bytes);
}

void writeJsonLine(std::ostream &out, const nlohmann::json &object)
{
    out << object.dump() << '\n';
}

nlohmann::json jsonCount(Uint128 count)
{
    if (count <= std::numeric_limits<std::uint64_t>::max())
        return static_cast<std::uint64_t>(count);
    return static_cast<double>(count);
}
