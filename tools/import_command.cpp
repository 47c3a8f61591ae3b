#include "commands.h"

#include "import_report.h"
#include "importer.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <thread>

int runImportCommand(ImportOptions &options)
{
    options.progress = isatty(STDERR_FILENO) == 1;
    // Reading a large table and writing the new one each go about four times as fast on eight
    // threads; more gain little.
    options.threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    removeTemporaryOnSignals();
    return runImport(options, std::cout, std::cerr);
}
