#pragma once

#include "failure.h"

#include <string>
#include <string_view>
#include <vector>

// What one run of a program gave back.
struct ProcessRun
{
    // Done once the program ran to its end; else why it could not be run or waited for.
    Status started = Failure { .reason = "not run" };
    int status = -1; // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;

    bool succeeded() const { return started.ok() && status == 0; }
};

// Runs argv[0] (found on PATH) with the arguments exactly as given, never through a shell, with
// input on its standard input, and collects what it writes.
ProcessRun runProcess(const std::vector<std::string> &argv, std::string_view input = {});

// Runs argv with one more argument: the path of a sealed in-memory file that holds text. The
// file is whole before the program starts, so a program that reads its input as it comes never
// reads a part of it, as it can from a pipe whose writer is killed.
ProcessRun runProcessOnFile(std::vector<std::string> argv, std::string_view text);
