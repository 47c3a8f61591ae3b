#pragma once

#include "table_source.h"

#include <optional>
#include <string>
#include <vector>

// What each subcommand is asked, as its command line gives it, and what runs it. The command
// line itself is built in main.cpp alone: CLI11 makes its validators anew, at every start of
// the program, in each file that includes it. Each run returns the exit status: 0 done, 1 bad
// input or problems found, 2 a usage error.

// iptxt lookup ADDRESS... | -: the rows that hold each address.
struct LookupChoice
{
    std::vector<std::string> words;
    bool one = false;
    bool code = false;
    bool json = false;
};
int runLookup(const TableSource &table, const LookupChoice &choice);

// iptxt export COUNTRY...: a country's addresses as CIDR blocks, a firewall set or a server's
// database. The names are checked by the command line against the lists below, and looked up
// when the command runs.
struct ExportChoice
{
    std::vector<std::string> countries;
    std::string formatName = "list";
    std::string familyName = "both";
    std::string valueName = "code";
    std::string name;
    std::string databaseType = "iptxt-Country";
    std::string output;
    bool force = false;
    bool allowEmpty = false; // writes an export that holds no address
};
int runExport(const TableSource &table, const ExportChoice &choice);
// The names that --format, --family and --value take, in the order the messages list them.
std::vector<std::string> exportFormats();
std::vector<std::string> exportFamilies();
std::vector<std::string> exportValues();

// iptxt stats: rows and address counts per country, tab-separated.
struct StatsChoice
{
    bool json = false;
};
int runStats(const TableSource &table, const StatsChoice &choice);

// iptxt check: every problem of the table, with its line number.
struct CheckChoice
{
    bool strict = false;
    bool json = false;
};
int runCheck(const TableSource &table, const CheckChoice &choice);

// iptxt sync: brings the kernel's country sets to what the table says.
struct SyncChoice
{
    std::string config = "/etc/plexora/sync.conf";
    bool dryRun = false;
    bool forceChange = false;
};
int runSync(const TableSource &table, const SyncChoice &choice);

// iptxt import INPUT...: converts IP-to-country databases into a table.
struct ImportOptions;
int runImportCommand(ImportOptions &options);

// iptxt diff OLD NEW: which addresses change country between two tables, the two it names.
struct DiffChoice
{
    std::string before;
    std::string after;
    std::vector<std::string> countries;
    bool moves = false;
    bool ranges = false;
    bool brief = false;
    bool json = false;
    std::optional<double> failAbove;
};
int runDiff(const DiffChoice &choice);

// SIGINT, SIGTERM and SIGHUP remove the temporary file of an OutputFile being written, then end
// the program by the same signal; for the subcommands that write a file.
void removeTemporaryOnSignals();

// iptxt update: renews the table from the sources of /etc/plexora/update.conf.
struct UpdateChoice
{
    std::string config = "/etc/plexora/update.conf";
    bool dryRun = false;
    bool forceChange = false;
    bool status = false;
    std::vector<std::string> allowMissing;
};
int runUpdateCommand(const UpdateChoice &choice);
