#pragma once

#include "command.h"
#include "table_source.h"

// iptxt check: every problem of the table, with its line number.
Command addCheckCommand(CLI::App &parent, TableSource &table);
