#pragma once

#include "command.h"
#include "table_source.h"

// iptxt lookup ADDRESS... | -: the rows that hold each address.
Command addLookupCommand(CLI::App &parent, TableSource &table);
