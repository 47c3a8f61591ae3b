#include "commands.h"

#include "download_file.h"
#include "output_file.h"
#include "terminal_text.h"
#include "update_config_reader.h"
#include "update_run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>

namespace {

// A download or an import stopped by a signal takes its files with it, and the table stays.
void endBySignal(int signal)
{
    removeUnfinishedDownloads();
    removeUnfinishedOutput();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void removeDownloadsOnSignals()
{
    struct sigaction action
    {
    };
    action.sa_handler = endBySignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : { SIGINT, SIGTERM, SIGHUP })
        sigaction(signal, &action, nullptr);
}

// The state directory; PLEXORA_UPDATE_STATE_DIR moves it, for the tests.
std::filesystem::path stateDirectory()
{
    const char *moved = std::getenv("PLEXORA_UPDATE_STATE_DIR");
    return moved != nullptr && *moved != '\0' ? moved : "/var/lib/plexora/update";
}

// Holds the lock that keeps two updates apart until the process ends.
bool lockUpdates(const std::filesystem::path &directory)
{
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    const std::string path = (directory / "update.lock").string();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) {
        std::cerr << "iptxt update: cannot lock " << terminalText(path) << ": "
                  << std::strerror(errno) << '\n';
        return false;
    }
    return true; // the descriptor stays open, and the lock held, until the process ends
}

} // namespace

int runUpdateCommand(const UpdateChoice &choice)
{
    const Result<UpdateConfig> config = readUpdateConfig(choice.config);
    if (!config) {
        std::cerr << terminalText(config.failure().what) << ": " << config.failure().reason << '\n';
        return 2;
    }
    for (const std::string &name : choice.allowMissing)
        if (std::none_of(config->sources.begin(), config->sources.end(),
                [&name](const UpdateSource &source) { return source.name == name; })) {
            std::cerr << "iptxt update: --allow-missing: " << ::quoted(name, 80)
                      << " is not a source of " << terminalText(choice.config) << '\n';
            return 2;
        }
    const std::filesystem::path directory = stateDirectory();
    if (choice.status) {
        for (const std::string &line : updateStatus(*config, directory, std::time(nullptr)))
            std::cout << line << '\n';
        return 0;
    }
    if (!lockUpdates(directory))
        return 1;
    removeDownloadsOnSignals();
    UpdateOptions options;
    options.stateDirectory = directory;
    options.userAgent = "iptxt/" IPTXT_VERSION;
    options.dryRun = choice.dryRun;
    options.forceChange = choice.forceChange;
    options.allowMissing = choice.allowMissing;
    std::ostream &log = choice.dryRun ? std::cout : std::cerr;
    const UpdateOutcome outcome = runUpdate(*config, options,
        [&log](const std::string &line) { log << "iptxt update: " << line << '\n'; });
    switch (outcome.end) {
    case UpdateEnd::Installed:
        if (config->sync) {
            SyncChoice sync;
            sync.config = config->syncConfig;
            return runSync(TableSource { config->table }, sync);
        }
        return 0;
    case UpdateEnd::Current:
    case UpdateEnd::DryRun:
        return 0;
    case UpdateEnd::SourceFailed:
    case UpdateEnd::Refused:
    case UpdateEnd::Failed:
        return 1;
    }
    return 1;
}
