#include "commands.h"

#include <CLI/CLI.hpp>

CLI::Option *addTableOption(CLI::App &app, TableSource &source)
{
    return app
        .add_option("-f,--file", source.path,
            "the table; - reads it from standard input (default: see iptxt --help)")
        ->type_name("TABLE");
}

CLI::Option *takesOneOf(CLI::Option *option, const OptionChoices &choices)
{
    return option->check(CLI::IsMember(choices.values()));
}
