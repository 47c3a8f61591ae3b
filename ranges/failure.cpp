#include "failure.h"

#include "terminal_text.h"

std::string failureMessage(std::string_view program, const Failure &failure)
{
    const Place &place = failure.place;
    const std::string &name = place.name;
    std::string text(program);
    text += ": ";
    if (!name.empty())
        text += terminalText(name);
    if (place.line != 0)
        text += ":" + std::to_string(place.line);
    if (!name.empty() || place.line != 0)
        text += ": ";
    if (!place.word.empty())
        text += quoted(place.word, 80) + " ";
    return text + failure.reason;
}

Failure named(Failure failure, std::string name)
{
    if (failure.place.name.empty())
        failure.place.name = std::move(name);
    return failure;
}
