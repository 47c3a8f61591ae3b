#pragma once

#include "command.h"
#include "table_source.h"

// iptxt diff OLD NEW: which addresses change country between two tables.
// It reads the two tables it names, so -f given before it is a usage error.
Command addDiffCommand(CLI::App &parent, TableSource &table);
