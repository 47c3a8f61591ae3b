#pragma once

#include "terminal_text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <string>
#include <vector>

// Accepts exactly one of names; anything else is a usage error that lists them.
inline CLI::Validator oneOf(std::vector<std::string> names)
{
    return CLI::Validator(
        [names](std::string &value) {
            if (std::find(names.begin(), names.end(), value) != names.end())
                return std::string();
            std::string message = "\"" + terminalText(value) + "\" is not one of ";
            for (std::size_t i = 0; i < names.size(); ++i)
                message += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
            return message;
        },
        "");
}
