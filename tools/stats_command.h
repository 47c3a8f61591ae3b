#pragma once

#include "command.h"
#include "table_source.h"

// iptxt stats: rows and address counts per country, tab-separated.
Command addStatsCommand(CLI::App &parent, TableSource &table);
