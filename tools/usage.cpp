#include "usage.h"

#include "country_suggestions.h"
#include "terminal_text.h"

#include <algorithm>

namespace {

// "a", "a or b", "a, b or c"
std::string listed(const std::vector<std::string> &items)
{
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " or " : ", ") + items[i];
    return text;
}

// The subcommand the command line chose, or app itself.
const CLI::App &chosen(const CLI::App &app)
{
    const CLI::App *at = &app;
    while (!at->get_subcommands().empty())
        at = at->get_subcommands().front();
    return *at;
}

std::string helpOf(const CLI::App &app)
{
    const CLI::App &sub = chosen(app);
    return &sub == &app ? "iptxt --help" : "iptxt " + sub.get_name() + " --help";
}

const CLI::Option *optionNamed(const CLI::App &app, const std::string &name)
{
    for (const CLI::App *at = &chosen(app); at != nullptr; at = at->get_parent())
        if (const CLI::Option *option = at->get_option_no_throw(name))
            return option;
    return nullptr;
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

// The chosen subcommand when words were left over there, else the one before it that holds
// them: in "iptxt x lookup ...", app itself holds the x.
const CLI::App &holderOfExtras(const CLI::App &app)
{
    const CLI::App *at = &chosen(app);
    while (at != &app && at->remaining().empty())
        at = at->get_parent();
    return *at;
}

// The first word left over in holder, which no option or positional took.
std::string extraText(const CLI::App &app, const CLI::App &holder)
{
    const std::string word = holder.remaining().front();
    if (word.size() > 1 && word.front() == '-')
        return "unknown option " + terminalText(word.substr(0, word.find('=')));
    if (&holder == &app)
        return unknownSubcommand(app, word);
    return "unexpected argument " + ::quoted(word);
}

// Whether -f, --file was given to the chosen subcommand or before it.
bool tableGiven(const CLI::App &app)
{
    for (const CLI::App *at = &chosen(app); at != nullptr; at = at->get_parent()) {
        const CLI::Option *option = at->get_option_no_throw("--file");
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

std::string missingValue(const CLI::Option &option)
{
    const std::vector<std::string> choices = choicesOf(option);
    const std::string name = namesOf(option);
    if (choices.empty())
        return name + " needs a value";
    std::string text = name + " needs a value: ";
    for (std::size_t i = 0; i < choices.size(); ++i)
        text += (i == 0 ? "" : ", ") + choices[i];
    return text;
}

std::string notAChoice(const CLI::Option &option)
{
    const std::string given = option.results().empty() ? "" : option.results().back();
    return namesOf(option) + ": " + ::quoted(given) + " is not one of " + listed(choicesOf(option));
}

std::string messageOf(const CLI::App &app, const CLI::Error &error)
{
    const std::string what = error.what();
    if (dynamic_cast<const CLI::ExtrasError *>(&error) != nullptr
        && !holderOfExtras(app).remaining().empty())
        return extraText(app, holderOfExtras(app));
    if (dynamic_cast<const CLI::RequiredError *>(&error) != nullptr && &chosen(app) == &app) {
        if (!app.remaining().empty())
            return extraText(app, app);
        return "a subcommand is needed: " + listed(subcommandNames(app));
    }
    if (dynamic_cast<const CLI::ExcludesError *>(&error) != nullptr && tableGiven(app))
        return chosen(app).get_name() + " reads no table: -f, --file does not apply";
    const CLI::Option *option = optionNamed(app, leadingName(what));
    if (option != nullptr && dynamic_cast<const CLI::ArgumentMismatch *>(&error) != nullptr
        && what.ends_with(" missing"))
        return missingValue(*option);
    if (option != nullptr && dynamic_cast<const CLI::ValidationError *>(&error) != nullptr
        && !choicesOf(*option).empty())
        return notAChoice(*option);
    return terminalText(what);
}

} // namespace

CLI::Option *addTableOption(CLI::App &app, TableSource &source)
{
    return app
        .add_option("-f,--file", source.path,
            "the table; - reads it from standard input (default: see iptxt --help)")
        ->type_name("TABLE");
}

std::vector<std::string> choicesOf(const CLI::Option &option)
{
    // IsMember describes itself as {a,b,c}; CheckedTransformer as "value in {a->x,b->y} OR
    // {x,y}", whose first braces hold what a user types.
    const std::string type = option.get_type_name();
    const std::size_t open = type.find('{');
    const std::size_t close = type.find('}', open);
    if (open == std::string::npos || close == std::string::npos)
        return {};
    std::vector<std::string> choices;
    std::string_view rest = std::string_view(type).substr(open + 1, close - open - 1);
    while (!rest.empty()) {
        const std::string_view item = rest.substr(0, rest.find(','));
        choices.emplace_back(item.substr(0, item.find("->")));
        rest.remove_prefix(std::min(rest.size(), item.size() + 1));
    }
    return choices;
}

void useProjectMessages(CLI::App &app)
{
    app.failure_message([](const CLI::App *failed, const CLI::Error &error) {
        return "iptxt: " + messageOf(*failed, error) + "; see " + helpOf(*failed) + "\n";
    });
}

std::string countryHint(const RangeTable &table, std::string_view country)
{
    std::vector<std::string> named;
    for (const CountrySuggestion &suggestion : similarCountries(table, country))
        named.push_back(::quoted(suggestion.name) + " (" + terminalText(suggestion.label) + ")");
    return named.empty() ? "" : "did you mean " + listed(named) + "?";
}
