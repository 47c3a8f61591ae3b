#pragma once

#include "command.h"

// iptxt import INPUT...: converts IP-to-country databases into a table.
Command addImportCommand(CLI::App &parent);
