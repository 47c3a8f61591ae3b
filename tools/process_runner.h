#pragma once

#include "failure.h"

#include <string>
#include <string_view>
#include <vector>

// What one run of a program gave back.
struct ProcessRun
{
    // Done once the program ran to its end; else why it could not be run or waited for.
    Status started = Failure { {}, "not run" };
    int status = -1; // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;

    bool succeeded() const { return started.ok() && status == 0; }
};

// Runs argv[0] (found on PATH) with the arguments exactly as given, never through a shell, with
// input on its standard input, and collects what it writes.
ProcessRun runProcess(const std::vector<std::string> &argv, std::string_view input = {});
