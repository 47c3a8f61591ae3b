#include "lookup_command.h"

#include "lookup.h"

#include <iostream>
#include <memory>

namespace {

constexpr std::string_view footer = R"(
Prints ADDRESS<TAB>COUNTRY<TAB>LINE for every row that holds the address, in file order,
and ADDRESS<TAB>- when no row does. With -, addresses are read from standard input, one a
line. An IPv4-mapped address (::ffff:192.0.2.1) is looked up as IPv4.
Exit status: 0 every word answered, 1 a word was not an IP address or the table is unreadable.

Examples:
  iptxt lookup 194.25.0.1 2001:db8::1
  cut -d' ' -f1 access.log | iptxt lookup - -f ip.txt)";

// More words than this are answered through an index rather than one pass each.
constexpr std::size_t scanWords = 16;

// Answers the words given before a "-" or the end, printing them in order.
bool answerWords(const RangeTable &table, const std::vector<std::string> &words)
{
    const LookupAnswer answer = lookupWords(table, words);
    std::cout << answer.text;
    for (const std::string &problem : answer.problems)
        std::cerr << "iptxt: " << problem << '\n';
    return answer.problems.empty();
}

int run(const TableSource &source, const std::vector<std::string> &words)
{
    std::optional<OpenedTable> opened = openTable(source, std::cerr);
    if (!opened)
        return 1;
    const RangeTable &table = opened->table;
    std::ios::sync_with_stdio(false);
    const bool fromStdin = std::find(words.begin(), words.end(), "-") != words.end();
    std::optional<AddressIndex> index;
    if (fromStdin || words.size() > scanWords)
        index.emplace(table);
    bool allAddresses = true;
    std::vector<std::string> batch;
    std::string text;
    for (const std::string &word : words) {
        if (word == "-") {
            allAddresses
                &= lookupLines(table, *index, std::cin, std::cout, std::cerr, "iptxt: ", "stdin");
        } else if (!index) {
            batch.push_back(word);
        } else if (!lookupWord(table, *index, word, text)) {
            std::cout << text << std::flush;
            text.clear();
            std::cerr << "iptxt: " << notAnAddressText(trimmedWord(word)) << '\n';
            allAddresses = false;
        }
        std::cout << text;
        text.clear();
    }
    if (!batch.empty())
        allAddresses &= answerWords(table, batch);
    std::cout.flush();
    return allAddresses ? 0 : 1;
}

} // namespace

Command addLookupCommand(CLI::App &parent, TableSource &table)
{
    auto words = std::make_shared<std::vector<std::string>>();
    CLI::App *app = parent.add_subcommand("lookup", "which rows hold each address");
    addTableOption(*app, table);
    app->add_option("ADDRESS", *words, "IPv4 or IPv6 addresses; - reads them from standard input")
        ->required();
    app->footer(std::string(footer));
    return { app, [&table, words] { return run(table, *words); } };
}
