#pragma once

#include <filesystem>
#include <string>
#include <vector>

// One run of a program: its exit status and what it wrote.
struct ProgramRun
{
    int status = -1; // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Runs program with args in directory, input on its standard input and NAME=value settings
// added to its environment; killed after 30 s.
ProgramRun runProgram(const std::filesystem::path &program, const std::vector<std::string> &args,
    const std::string &input = {}, const std::filesystem::path &directory = ".",
    const std::vector<std::string> &environment = {});

// Runs a shell command line; its output and exit status.
ProgramRun runShell(const std::string &command);

// The text quoted for a POSIX shell.
std::string shellQuoted(const std::string &text);

// A TCP port on 127.0.0.1 that no one listens on now, for a server a test starts.
int freePort();

// Whether something accepts connections on 127.0.0.1 at port.
bool accepts(int port);
