#pragma once

#include "command.h"
#include "table_source.h"

// iptxt export COUNTRY...: a country's addresses as CIDR blocks or a firewall set.
Command addExportCommand(CLI::App &parent, TableSource &table);
