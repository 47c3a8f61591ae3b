#pragma once

#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Error;
class Option;
} // namespace CLI

// "a", "a or b", "a, b or c"
std::string listed(const std::vector<std::string> &items);

// Where the programs' words for a refused command line differ.
struct UsageWords
{
    // A word that names no option, as the message shows it: "--x" or "\"--x\"".
    std::string (*unknownOption)(const std::string &word);
    // A word that no positional of a subcommand (or of a program without any) takes.
    std::string (*extraArgument)(const std::string &word);
    // Whether a missing or refused value is told in the program's own words, with CLI11's
    // other texts made safe for a terminal; otherwise CLI11's texts are kept as they are.
    bool ownWords = true;
    // The values an option takes, in the order its messages list them; empty for any value.
    std::function<std::vector<std::string>(const CLI::App &owner, const CLI::Option &option)>
        choicesOf {};
    // "--" is kept among the words left over, where it only ended the options.
    bool skipsOptionsEnd = false;
    // The option that a subcommand refuses when it is given (an excludes on the subcommand),
    // and what is said after the subcommand's name then; empty for none.
    std::string refusedOption {};
    std::string refusal {};
};

// The subcommand that a command line chose, or app itself.
const CLI::App &chosenCommand(const CLI::App &app);

// The one line that tells what was wrong with the command line that failed (the main app,
// whose subcommands CLI11 parsed), without the program's name before it: "unknown subcommand
// "expor"; did you mean "export"?". An ExtrasError made by the caller tells the first word left
// over in app.
std::string usageErrorText(const CLI::App &app, const CLI::Error &error, const UsageWords &words);
