#include "commands.h"

#include "output_file.h"

#include <csignal>

namespace {

// A writer stopped by the user or the system takes its half-written temporary file with it,
// then ends by the same signal, so that the caller sees how it ended.
void endBySignal(int signal)
{
    removeUnfinishedOutput();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace

void removeTemporaryOnSignals()
{
    struct sigaction action
    {
    };
    action.sa_handler = endBySignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : { SIGINT, SIGTERM, SIGHUP })
        sigaction(signal, &action, nullptr);
}
