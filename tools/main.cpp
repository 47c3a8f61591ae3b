// iptxt's command line: the parser, every subcommand's options and --help, and the run that a
// command line chooses. It is the one file that includes CLI11, which makes its validators anew
// in each file that includes it, at every start of the program.
#include "commands.h"

#include "country_suggestions.h"
#include "export.h"
#include "importer.h"
#include "input_format.h"
#include "terminal_text.h"
#include "usage.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string_view>

namespace {

constexpr std::string_view description
    = "iptxt: answers questions about a country IP list (ip.txt), the table the plexora viewer "
      "shows.";

constexpr std::string_view footer = R"(
The table: the viewer's, /var/lib/plexora/ip.txt when installed (the table beside the
program in a build tree); never an ip.txt in the current directory. Any other table is
named with -f TABLE, before or after the subcommand (-f - reads standard input):
  iptxt -f mytable.txt lookup 194.25.0.1
The package builds /var/lib/plexora/ip.txt from tor-geoipdb and rebuilds it when that is
upgraded. A table written there by anyone else is the admin's and is no longer rebuilt;
  sudo dpkg-reconfigure plexora
brings back the package's own table.
Exit status: 0 done, 1 a wrong input or problems found, 2 bad usage (check: 2 trouble).
Run iptxt SUBCOMMAND --help for each one.

Examples:
  iptxt lookup 194.25.0.1
  iptxt export Germany --format nftables > germany.nft
  iptxt -f ip.txt check)";

// The choices an option takes, as its IsMember or CheckedTransformer check lists them; empty
// for an option without such a check.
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

// Usage errors in the program's words.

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

// Makes every usage error of app and its subcommands one line in the program's own words, with
// the input it quotes made safe for a terminal: "iptxt: unknown subcommand "expor"; did you mean
// "export"?; see iptxt --help". Set once on the main app, before the subcommands are added.
void useProjectMessages(CLI::App &app)
{
    app.failure_message([](const CLI::App *failed, const CLI::Error &error) {
        return "iptxt: " + messageOf(*failed, error) + "; see " + helpOf(*failed) + "\n";
    });
}

// Adds -f, --file to an app; the main app and every subcommand that reads a table share one.
CLI::Option *addTableOption(CLI::App &app, TableSource &source)
{
    return app
        .add_option("-f,--file", source.path,
            "the table; - reads it from standard input (default: see iptxt --help)")
        ->type_name("TABLE");
}

// What a subcommand runs once the command line is parsed; it returns the exit status.
using Run = std::function<int()>;

// Each subcommand's options: each adds them to app, the subcommand's parser that main made
// with its name and its line of iptxt --help, and returns what it runs; those that read a table
// share the main one's -f.

constexpr std::string_view lookupFooter = R"(
Prints ADDRESS<TAB>COUNTRY<TAB>LINE for every row that holds the address, in file order,
and ADDRESS<TAB>- when no row does. With -, addresses are read from standard input, one a
line. An IPv4-mapped address (::ffff:192.0.2.1) is looked up as IPv4. --one prints exactly
one line per input line: the narrowest row that holds the address (of rows of one size, the
first), WORD<TAB>! for a word that is not an address, and an empty line for a blank one.
--code adds the row's location label as the second field; --json writes one JSON object a
line instead (fields address, code, country, line; see iptxt(1)). On a terminal, control
characters from the table are shown as \xNN. The table's index is kept under
$XDG_CACHE_HOME/plexora (or ~/.cache/plexora) for the next lookup.
Exit status: 0 every word answered, 1 a word was not an IP address or the table is unreadable.

Examples:
  iptxt lookup 194.25.0.1 2001:db8::1
  cut -d' ' -f1 access.log | iptxt lookup --one - | paste access.log -)";

void addAddresses(CLI::App &app, LookupChoice &options)
{
    app.add_option(
           "ADDRESS", options.words, "IPv4 or IPv6 addresses; - reads them from standard input")
        ->required();
}

Run addLookupOptions(CLI::App &app, TableSource &table)
{
    auto options = std::make_shared<LookupChoice>();
    addTableOption(app, table);
    addAddresses(app, *options);
    app.add_flag("--one", options->one,
        "one line per address: the row that answers for it (the narrowest, then the first)");
    app.add_flag("--code", options->code, "add the row's location label as the second field");
    app.add_flag("--json", options->json, "write JSON Lines, one object per answer");
    app.footer(std::string(lookupFooter));
    return [&table, options] { return runLookup(table, *options); };
}

// The same with its addresses alone, for a command line that names no option. Scripts run lookup
// by the thousand, and making the options was near a tenth of each run.
Run addLookupAddresses(CLI::App &app, TableSource &table)
{
    auto options = std::make_shared<LookupChoice>();
    addAddresses(app, *options);
    return [&table, options] { return runLookup(table, *options); };
}

constexpr std::string_view exportFooter = R"(
A COUNTRY is a country name exactly as the table holds it, or a location label. list, nftables
and ipset join the addresses of every matching row into the fewest CIDR blocks, IPv4 first;
they need a COUNTRY. nftables and ipset files, loaded again, replace what their sets hold
(iptxt sync keeps sets loaded more safely). mmdb, nginx, haproxy, csv and ranges give each
address the one row that answers for it (the narrowest; of equal ones the first) and write every
country unless COUNTRY names some. mmdb needs -o. An export that would hold no address is
refused unless --allow-empty. Exit status: 0 written, 1 a country matches no row, the export
would hold no address, a row the format cannot carry or an unreadable table, 2 bad usage.

Examples:
  iptxt export Germany --format nftables > de.nft && nft -f de.nft
  iptxt export "United States" --format=ipset | ipset restore
  iptxt export --format mmdb -o country.mmdb
  iptxt export --format nginx --value name -o /etc/nginx/country.conf --force)";

// An nftables or ipset name that nft reads back as a name.
CLI::Validator setName()
{
    return CLI::Validator(
        [](std::string &name) {
            if (isSetName(name))
                return std::string();
            return "a set name is a letter, then letters, digits or _, at most "
                + std::to_string(maxSetName) + " in all and no word of nft's language (such as ip "
                + "or th), not " + ::quoted(name);
        },
        "");
}

Run addExportOptions(CLI::App &app, TableSource &table)
{
    auto choice = std::make_shared<ExportChoice>();
    addTableOption(app, table);
    app.add_option("COUNTRY", choice->countries, "country names or location labels");
    app.add_option("--format", choice->formatName,
           "list (default), nftables, ipset, mmdb, nginx, haproxy, csv or ranges")
        ->type_name("FORMAT")
        ->check(CLI::IsMember(exportFormats()));
    app.add_option("--family", choice->familyName, "4, 6 or both (default)")
        ->type_name("FAMILY")
        ->check(CLI::IsMember(exportFamilies()));
    app.add_option("--value", choice->valueName, "nginx and haproxy: code (default) or name")
        ->type_name("VALUE")
        ->check(CLI::IsMember(exportValues()));
    app.add_option("--name", choice->name,
           "names the nftables table and sets or the ipset sets (default: from COUNTRY)")
        ->type_name("NAME")
        ->check(setName());
    app.add_option("--database-type", choice->databaseType,
           "mmdb: the database_type it declares (default: iptxt-Country)")
        ->type_name("TYPE")
        ->check(CLI::Validator(
            [](std::string &type) {
                if (terminalText(type) == type)
                    return std::string();
                return "a database type is UTF-8 text without control characters, not "
                    + ::quoted(type);
            },
            ""));
    app.add_option("-o,--output", choice->output, "writes FILE, through a temporary file")
        ->type_name("FILE");
    app.add_flag("--force", choice->force, "replaces an existing -o FILE");
    app.add_flag("--allow-empty", choice->allowEmpty,
        "writes an export that holds no address (empty sets, list or database)");
    app.footer(std::string(exportFooter));
    return [&table, choice] { return runExport(table, *choice); };
}

constexpr std::string_view statsFooter = R"(
Writes tab-separated values: country, rows (every row with the name), ipv4 (distinct IPv4
addresses, overlaps counted once), ipv6_64 (distinct IPv6 /64 networks) and button (yes when
a viewer button carries the name), largest ipv4 first, then a total line. On a terminal a
name's control characters and bytes that are not UTF-8 are shown as \xNN; elsewhere the
name is written as the table holds it, but for a tab, written \x09.
With --json: one JSON object a line, {"country", "rows", "ipv4", "ipv6_64", "button"}, then
{"total": true, "rows", "ipv4", "ipv6_64"}; a byte of a name that is not UTF-8 is \xNN.

Examples:
  iptxt stats
  iptxt stats -f ip.txt | column -t -s $'\t' | head
  iptxt stats --json | jq -r 'select(.button == false) | .country')";

Run addStatsOptions(CLI::App &app, TableSource &table)
{
    auto choice = std::make_shared<StatsChoice>();
    addTableOption(app, table);
    app.add_flag("--json", choice->json, "JSON Lines: one object per country, then the total");
    app.footer(std::string(statsFooter));
    return [&table, choice] { return runStats(table, *choice); };
}

constexpr std::string_view checkFooter = R"(
Prints FILE:LINE: message for each problem, what breaks a reader of the table: a line the
viewer skips (other than blank lines and comments), an address that does not parse, a
reversed range, mixed families, an exact duplicate, a row overlapping an earlier row of
another country. Prints FILE:LINE: note: message for what a user may want to know: a
pseudo-code label (AP, EU, ZZ, ...) and each country name no button carries. Then a
summary on stderr. Notes do not change the exit status unless --strict is given.
With --json: one JSON object a line, {"file", "line", "kind", "note", "message"}, where kind
is skipped, bad_address, mixed_families, reversed, duplicate, overlap, pseudo_code or
no_button, and note is true for the last two.
Exit status: 0 no problems, 1 problems found, 2 trouble (an unreadable table, bad usage).

Examples:
  iptxt check
  iptxt check -f ip.txt | grep -v ': note: '
  iptxt check --strict -f mytable.txt
  iptxt check --json | jq -r 'select(.kind == "overlap") | .line')";

Run addCheckOptions(CLI::App &app, TableSource &table)
{
    auto choice = std::make_shared<CheckChoice>();
    addTableOption(app, table);
    app.add_flag("--strict", choice->strict, "count the notes as problems");
    app.add_flag("--json", choice->json, "JSON Lines: one object per problem or note");
    app.footer(std::string(checkFooter));
    return [&table, choice] { return runCheck(table, *choice); };
}

constexpr std::string_view syncFooter = R"(
Brings the kernel's sets to what the table says, as CONFIG's groups describe them (see
iptxt(1) and /etc/plexora/sync.conf). Each [GROUP] keeps the sets GROUP_v4 and GROUP_v6: with
nftables an interval set in the group's table, replaced in one nft -f transaction; with ipset a
hash:net set, filled under another name and swapped in. Loopback and the except lines are never
in a set. A set whose addresses would change by more than max-change is left as it is unless
--force-change is given; one that would become empty always counts as such a change. Only the
sets that CONFIG names are touched, and no rule ever is. Every change is logged on stderr, one
line per set. Two syncs never run at once: each waits for a lock under /run/plexora.
Exit status: 0 every set is in sync, 1 a set was refused or nft or ipset failed, 2 bad usage or
a bad configuration (then nothing is touched).

Examples:
  iptxt sync --dry-run
  iptxt sync --config /etc/plexora/sync.conf
  systemctl enable --now plexora-sync.service plexora-sync.path)";

Run addSyncOptions(CLI::App &app, TableSource &table)
{
    auto choice = std::make_shared<SyncChoice>();
    addTableOption(app, table);
    app.add_option(
           "--config", choice->config, "the configuration (default: /etc/plexora/sync.conf)")
        ->type_name("FILE");
    app.add_flag("--dry-run", choice->dryRun, "print what would change, per set; touch nothing");
    app.add_flag("--force-change", choice->forceChange,
        "load sets even when more than max-change of their addresses change");
    app.footer(std::string(syncFooter));
    return [&table, choice] { return runSync(table, *choice); };
}

constexpr std::string_view importFooter = R"(
Writes one line per range: FIRST - LAST #CC - Country name, IPv4 first, then IPv6, each by
first address. The name is the viewer's button caption for the code, otherwise the ISO 3166
name, otherwise the table's own name. Rows of unknown countries (ZZ, -, ??, --) are left out.
Formats (told from each file unless --format is given):
  tor, tor6    Tor's geoip and geoip6
  csv          first,last,CC[,name]: dotted, integer or IPv6 addresses
  geolite2     GeoLite2-Country-Blocks-IPv4/IPv6.csv, with their ...-Locations-en.csv
  ip2location  IP2LOCATION-LITE-DB1.CSV and .IPV6.CSV
  dbip         DB-IP Lite country CSV, and start,end,CC lists with text or decimal addresses
  mmdb         MaxMind DB: GeoLite2-Country.mmdb, DB-IP Lite, country_code mmdb files
  libloc       IPFire's location database, e.g. /var/lib/location/database.db
  cidr         one CIDR block a line, all of the country given with --country CC
  rir          the registries' delegated statistics: allocated and assigned blocks
A .gz or .zip file is read as what it holds: of a zip, the members that are tables. Nothing is
written when a line cannot be read (each is named as FILE:LINE: reason), nor when a name,
label or code holds a control character (a line end, ESC, ...).

Examples:
  iptxt import -o /var/lib/plexora/ip.txt --force /usr/share/tor/geoip /usr/share/tor/geoip6
  iptxt import GeoLite2-Country-CSV_20240102.zip
  iptxt import --country DE de.zone)";

Run addImportOptions(CLI::App &app)
{
    auto options = std::make_shared<ImportOptions>();
    app.add_option("INPUT", options->inputs, "the databases to read; - is standard input")
        ->required();
    app.add_option("-o,--output", options->output,
           "the table to write (default: ip.txt; - is standard output)")
        ->type_name("FILE");
    app.add_flag("--force", options->force, "replace an existing output");
    app.add_option("--format", options->format, formatNames() + " or auto (default)")
        ->type_name("FORMAT")
        ->transform(CLI::CheckedTransformer(formatsByName()))
        ->option_text("FORMAT");
    app.add_option("--locations", options->locations, "GeoLite2's ...-Locations-en.csv")
        ->type_name("FILE");
    app.add_option("--country", options->country, "the country code of a cidr list")
        ->type_name("CC");
    app.add_flag("--keep-unknown", options->keepUnknown,
        "write rows of unknown countries too, named Unknown");
    app.add_option("--iso-codes", options->isoCodes,
           "the ISO 3166 list (default: /usr/share/iso-codes/json/iso_3166-1.json)")
        ->type_name("FILE");
    app.add_option("--source", options->source,
           "the first line's comment: where the data comes from and its licence")
        ->type_name("TEXT");
    app.footer(std::string(importFooter));
    return [options] { return runImportCommand(*options); };
}

constexpr std::string_view diffFooter = R"(
Each address gets one answer from each table, as lookup gives it: the narrowest usable row
that holds it, of rows of the same size the earlier one. The diff is every address whose
answer's country name differs; rows split, joined, reordered or relabelled change nothing
while their addresses keep their country.
By default writes tab-separated values: country, ipv4_gained, ipv4_lost, ipv6_64_gained,
ipv6_64_lost (IPv6 in /64 networks, as in stats), rows_old and rows_new (every row with the
name), one line for each country whose addresses changed, the largest IPv4 change first, then
a total line. Gained counts what NEW gives the country and OLD gave to another or to none.
--moves writes from, to, ipv4, ipv6_64 for each flow; --ranges each changed range as
FIRST - LAST, OLD_COUNTRY, NEW_COUNTRY in address order. "-" stands for no country.
With --json: one JSON object a line, {"country", "ipv4_gained", "ipv4_lost", "ipv6_64_gained",
"ipv6_64_lost", "rows_old", "rows_new"} then {"total": true, ...}; with --moves {"from", "to",
"ipv4", "ipv6_64"}; with --ranges {"first", "last", "old", "new"}; null for no country, and a
byte of a name that is not UTF-8 as \xNN. On a terminal, names are escaped as messages are.
Exit status: 0 no address changed country, 1 some did, 2 trouble (an unreadable table, bad
usage). With --fail-above PERCENT: 1 only when more than PERCENT of the IPv4 addresses or of the
IPv6 /64 networks that either table covers (or the countries asked about cover) changed.

Examples:
  iptxt diff old/ip.txt ip.txt
  iptxt diff --moves --country Germany --country AT old/ip.txt ip.txt
  iptxt diff --brief --fail-above 10 /var/lib/plexora/ip.txt new.txt && echo safe)";

Run addDiffOptions(CLI::App &app)
{
    auto choice = std::make_shared<DiffChoice>();
    app.add_option("OLD", choice->before, "the table before (- reads standard input)")->required();
    app.add_option("NEW", choice->after, "the table after (- reads standard input)")->required();
    app.add_option("--country", choice->countries,
           "only the addresses either table gives to this country name or location label; repeat "
           "it for more")
        ->type_name("NAME")
        ->allow_extra_args(false);
    CLI::Option *moves
        = app.add_flag("--moves", choice->moves, "the flows from one country to another");
    CLI::Option *ranges = app.add_flag("--ranges", choice->ranges, "every changed range");
    CLI::Option *brief
        = app.add_flag("--brief", choice->brief, "print nothing: the exit status tells");
    CLI::Option *json = app.add_flag(
        "--json", choice->json, "JSON Lines: one object per country, flow or range, for jq");
    moves->excludes(ranges)->excludes(brief);
    ranges->excludes(brief);
    json->excludes(brief);
    app.add_option("--fail-above", choice->failAbove,
           "exit status 1 only when more than PERCENT of a family's covered space changed")
        ->type_name("PERCENT")
        ->check(CLI::Range(0.0, 100.0));
    app.footer(std::string(diffFooter));
    return [choice] { return runDiff(*choice); };
}

constexpr std::string_view updateFooter = R"(
Renews the table from the sources of CONFIG (see iptxt(1) and /etc/plexora/update.conf): each
[source NAME] is fetched by HTTPS, only when it changed (ETag, Last-Modified), and verified: a
signed IPFire database by libloc against its key, and never older than the one installed; a
file by its published SHA-256 or MD5. All are imported into TABLE.new beside the table, in their
order; when more than max-change of the addresses change country the new table is kept there
and the table stays (--force-change installs it). Else it replaces the table in one rename, and
with sync = yes, iptxt sync runs. A source that fails keeps the table as it is, unless
--allow-missing names it. One line per source and one for the table go to stderr.
Exit status: 0 installed or already current, 1 a source failed or the change was refused, 2 bad
usage or a bad configuration (then nothing is touched).

Examples (one [source] each; more in update.conf):
  IPFire alone:  kind = ipfire, url = https://location.ipfire.org/databases/1/location.db.xz
  the RIRs:      kind = rir, url = https://ftp.ripe.net/pub/stats/ripencc/delegated-ripencc-
                 extended-latest (the .md5 beside it is checked), and one for each registry
  GeoLite2:      kind = geolite2, with AccountID and LicenseKey in /etc/GeoIP.conf
  iptxt update --dry-run
  systemctl enable --now plexora-update.timer)";

Run addUpdateOptions(CLI::App &app)
{
    auto choice = std::make_shared<UpdateChoice>();
    app.add_option(
           "--config", choice->config, "the configuration (default: /etc/plexora/update.conf)")
        ->type_name("FILE");
    app.add_flag("--dry-run", choice->dryRun,
        "fetch, verify, import and show the change on stdout; install nothing");
    app.add_flag("--force-change", choice->forceChange,
        "install the new table even when more than max-change of it changed");
    app.add_option("--allow-missing", choice->allowMissing,
           "go on without this source when it fails; repeat it for more")
        ->type_name("NAME")
        ->allow_extra_args(false);
    app.add_flag("--status", choice->status,
        "when each source was checked and changed, its size, and the table's age");
    app.footer(std::string(updateFooter));
    return [choice] { return runUpdateCommand(*choice); };
}

// A subcommand as iptxt --help lists it, and what gives it its options.
struct Subcommand
{
    const char *name;
    const char *description;
    Run (*addOptions)(CLI::App &app, TableSource &table);
    // import writes a table and reads none, and diff reads the two it names.
    bool readsTable = true;
    // Its positional arguments alone, or null: what a command line that names no option needs.
    Run (*addPositionals)(CLI::App &app, TableSource &table) = nullptr;
};

const std::array<Subcommand, 8> subcommands { {
    { "lookup", "which rows hold each address", addLookupOptions, true, addLookupAddresses },
    { "export", "a country's addresses as CIDR blocks, a firewall set or a server's database",
        addExportOptions },
    { "stats", "rows and address counts per country", addStatsOptions },
    { "check", "every problem and note of the table, by line", addCheckOptions },
    { "sync", "keep the kernel's nftables sets or ipsets in step with the table", addSyncOptions },
    { "import", "convert IP-to-country databases into a table",
        [](CLI::App &app, TableSource &) { return addImportOptions(app); }, false },
    { "diff", "which addresses change country between two tables, per country",
        [](CLI::App &app, TableSource &) { return addDiffOptions(app); }, false },
    { "update", "renew the table from the sources of /etc/plexora/update.conf, verified",
        [](CLI::App &app, TableSource &) { return addUpdateOptions(app); }, false },
} };

// Whether a word of the command line is the name, wherever it stands: the parser can then only
// enter the subcommands named so.
bool named(int argc, char *argv[], std::string_view name)
{
    return std::find(argv + 1, argv + argc, name) != argv + argc;
}

// Whether a word of the command line can name an option: "-" alone is standard input.
bool namesOptions(int argc, char *argv[])
{
    return std::any_of(
        argv + 1, argv + argc, [](const char *word) { return word[0] == '-' && word[1] != '\0'; });
}

// -f is refused in the same words whether it comes before the subcommand or after it, where it
// is taken only to be refused.
void refuseTableOption(CLI::App &command, CLI::Option *tableOption)
{
    CLI::Option *own = command.add_option("-f,--file")->expected(0, 1)->group("");
    command.excludes(tableOption);
    command.excludes(own);
}

// The command line's parser: the main command and its subcommands, each one that the command
// line names with its options.
struct Parser
{
    // every: the subcommands that the command line does not name too, bare, with their line of
    // iptxt --help, and every option; else those are left out, and so are all options when no
    // word can name one.
    Parser(int argc, char *argv[], bool every);

    CLI::App app { std::string(description), "iptxt" };
    TableSource table;
    std::array<CLI::App *, subcommands.size()> apps {}; // null for one left out
    std::array<Run, subcommands.size()> runs;
};

Parser::Parser(int argc, char *argv[], bool every)
{
    useProjectMessages(app);
    app.require_subcommand(1);
    const bool positionalsOnly = !every && !namesOptions(argc, argv);
    CLI::Option *tableOption = nullptr;
    if (positionalsOnly) {
        app.set_help_flag(); // no word names it
    } else {
        app.set_version_flag("--version", "iptxt " IPTXT_VERSION);
        app.footer(std::string(footer));
        tableOption = addTableOption(app, table);
    }
    for (std::size_t i = 0; i < subcommands.size(); ++i) {
        const Subcommand &sub = subcommands[i];
        const bool given = named(argc, argv, sub.name);
        if (!given && !every)
            continue;
        apps[i] = app.add_subcommand(sub.name, sub.description);
        if (!given)
            continue;
        const bool positionals = positionalsOnly && sub.addPositionals != nullptr;
        runs[i] = (positionals ? sub.addPositionals : sub.addOptions)(*apps[i], table);
        if (!sub.readsTable && tableOption != nullptr)
            refuseTableOption(*apps[i], tableOption);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // Making every subcommand's options, or even every bare subcommand, was most of the start of
    // a short run. A command line is parsed first with the subcommands it names alone, and
    // without options when no word can name one, which is enough for a run that goes on: the
    // parser enters no other, and a word that names nothing is an error either way. A usage
    // error, a help text or no subcommand is parsed again with them all, since messages and
    // iptxt --help name them.
    auto parser = std::make_unique<Parser>(argc, argv, false);
    try {
        parser->app.parse(argc, argv);
    } catch (const CLI::CallForVersion &version) {
        return parser->app.exit(version);
    } catch (const CLI::ParseError &) {
        parser = std::make_unique<Parser>(argc, argv, true);
        try {
            parser->app.parse(argc, argv);
        } catch (const CLI::ParseError &error) {
            const int status = parser->app.exit(error);
            return error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success) ? status : 2;
        }
    }
    for (std::size_t i = 0; i < subcommands.size(); ++i)
        if (parser->apps[i] != nullptr && parser->apps[i]->parsed())
            return parser->runs[i]();
    return 2;
}
