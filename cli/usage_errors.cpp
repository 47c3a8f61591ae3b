// Usage errors in the programs' own words, for iptxt and the viewer alike.
#include "usage_errors.h"

#include "country_suggestions.h"
#include "terminal_text.h"

#include <CLI/CLI.hpp>

#include <algorithm>

std::string listed(const std::vector<std::string> &items)
{
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " or " : ", ") + items[i];
    return text;
}

const CLI::App &chosenCommand(const CLI::App &app)
{
    const CLI::App *at = &app;
    while (!at->get_subcommands().empty())
        at = at->get_subcommands().front();
    return *at;
}

namespace {

// The option of that name of the chosen subcommand, or of one before it, and where it is.
std::pair<const CLI::App *, const CLI::Option *> optionNamed(
    const CLI::App &app, const std::string &name)
{
    for (const CLI::App *at = &chosenCommand(app); at != nullptr; at = at->get_parent())
        if (const CLI::Option *option = at->get_option_no_throw(name))
            return { at, option };
    return { nullptr, nullptr };
}

std::vector<std::string> subcommandNames(const CLI::App &app)
{
    std::vector<std::string> names;
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
        names.push_back(sub->get_name());
    return names;
}

std::string unknownSubcommand(const CLI::App &app, const std::string &word)
{
    const std::vector<std::string> names = subcommandNames(app);
    std::string text = "unknown subcommand " + ::quoted(word);
    std::vector<std::string> close;
    for (const std::string &name : names)
        if (editDistance(name, word, nearEnough(name.size())) <= nearEnough(name.size()))
            close.push_back("\"" + name + "\"");
    if (!close.empty())
        return text + "; did you mean " + listed(close) + "?";
    return text + "; the subcommands are " + listed(names);
}

// The words left over in an app, but for a "--" that only ended the options.
std::vector<std::string> leftOver(const CLI::App &app, const UsageWords &words)
{
    std::vector<std::string> left = app.remaining();
    if (words.skipsOptionsEnd)
        std::erase(left, "--");
    return left;
}

// The chosen subcommand when words were left over there, else the one before it that holds
// them: in "iptxt x lookup ...", app itself holds the x.
const CLI::App &holderOfExtras(const CLI::App &app, const UsageWords &words)
{
    const CLI::App *at = &chosenCommand(app);
    while (at != &app && leftOver(*at, words).empty())
        at = at->get_parent();
    return *at;
}

// The first word left over in holder, which no option or positional took.
std::string extraText(const CLI::App &app, const CLI::App &holder, const UsageWords &words)
{
    const std::string word = leftOver(holder, words).front();
    if (word.size() > 1 && word.front() == '-')
        return "unknown option " + words.unknownOption(word);
    if (&holder == &app && !subcommandNames(app).empty())
        return unknownSubcommand(app, word);
    return words.extraArgument(word);
}

// Whether the option that subcommands refuse was given to the chosen one or before it.
bool refusedGiven(const CLI::App &app, const UsageWords &words)
{
    if (words.refusedOption.empty())
        return false;
    for (const CLI::App *at = &chosenCommand(app); at != nullptr; at = at->get_parent()) {
        const CLI::Option *option = at->get_option_no_throw(words.refusedOption);
        if (option != nullptr && option->count() != 0)
            return true;
    }
    return false;
}

// "-f, --file"
std::string namesOf(const CLI::Option &option)
{
    std::string names = option.get_name(false, true);
    for (std::size_t at = names.find(','); at != std::string::npos; at = names.find(',', at + 2))
        names.insert(at + 1, " ");
    return names;
}

// The name an error message starts with, as in "--format: 1 required ... missing".
std::string leadingName(const std::string &message)
{
    return message.substr(0, message.find(':'));
}

std::string missingValue(const CLI::Option &option, const std::vector<std::string> &choices)
{
    const std::string name = namesOf(option);
    if (choices.empty())
        return name + " needs a value";
    std::string text = name + " needs a value: ";
    for (std::size_t i = 0; i < choices.size(); ++i)
        text += (i == 0 ? "" : ", ") + choices[i];
    return text;
}

std::string notAChoice(const CLI::Option &option, const std::vector<std::string> &choices)
{
    const std::string given = option.results().empty() ? "" : option.results().back();
    return namesOf(option) + ": " + ::quoted(given) + " is not one of " + listed(choices);
}

// A missing or refused value in the program's words, or "" for another error.
std::string valueText(const CLI::App &app, const CLI::Error &error, const UsageWords &words)
{
    const std::string what = error.what();
    const auto [owner, option] = optionNamed(app, leadingName(what));
    if (option == nullptr)
        return "";
    const std::vector<std::string> choices
        = words.choicesOf ? words.choicesOf(*owner, *option) : std::vector<std::string>();
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&error) != nullptr
        && what.ends_with(" missing"))
        return missingValue(*option, choices);
    if (dynamic_cast<const CLI::ValidationError *>(&error) != nullptr && !choices.empty())
        return notAChoice(*option, choices);
    return "";
}

} // namespace

std::string usageErrorText(const CLI::App &app, const CLI::Error &error, const UsageWords &words)
{
    if (dynamic_cast<const CLI::ExtrasError *>(&error) != nullptr
        && !leftOver(holderOfExtras(app, words), words).empty())
        return extraText(app, holderOfExtras(app, words), words);
    if (dynamic_cast<const CLI::RequiredError *>(&error) != nullptr && &chosenCommand(app) == &app
        && !subcommandNames(app).empty()) {
        if (!leftOver(app, words).empty())
            return extraText(app, app, words);
        return "a subcommand is needed: " + listed(subcommandNames(app));
    }
    if (dynamic_cast<const CLI::ExcludesError *>(&error) != nullptr && refusedGiven(app, words))
        return chosenCommand(app).get_name() + words.refusal;
    if (!words.ownWords)
        return error.what();
    if (std::string text = valueText(app, error, words); !text.empty())
        return text;
    return terminalText(error.what());
}
