#include "commands.h"

#include "download_file.h"
#include "output_file.h"
#include "terminal_text.h"
#include "update_config.h"
#include "update_run.h"

#include <CLI/CLI.hpp>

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

// iptxt update: renews the table from the sources of /etc/plexora/update.conf.
struct UpdateChoice
{
    std::string config = "/etc/plexora/update.conf";
    bool dryRun = false;
    bool forceChange = false;
    bool status = false;
    std::vector<std::string> allowMissing;
};

// A download or an import stopped by a signal takes its files with it, and the table stays.
void endUpdateBySignal(int signal)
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
    action.sa_handler = endUpdateBySignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : { SIGINT, SIGTERM, SIGHUP })
        sigaction(signal, &action, nullptr);
}

// The state directory; PLEXORA_UPDATE_STATE_DIR moves it, for the tests.
std::filesystem::path updateStateDirectory()
{
    const char *moved = std::getenv("PLEXORA_UPDATE_STATE_DIR");
    return moved != nullptr && *moved != '\0' ? moved : "/var/lib/plexora/update";
}

// Holds the lock that keeps two updates apart until the process ends.
Status lockUpdates(const std::filesystem::path &directory)
{
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    const std::string path = (directory / "update.lock").string();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) {
        const int failed = errno;
        return Failure {
            .reason = "cannot lock " + terminalText(path) + ": " + std::strerror(failed),
            .systemError = failed,
        };
    }
    return Done {}; // the descriptor stays open, and the lock held, until the process ends
}

int runUpdateCommand(const UpdateChoice &choice)
{
    const Result<UpdateConfig> config = readUpdateConfig(choice.config);
    if (!config) {
        std::cerr << failureMessage("iptxt", config.failure()) << '\n';
        return 2;
    }
    for (const std::string &name : choice.allowMissing)
        if (std::none_of(config->sources.begin(), config->sources.end(),
                [&name](const UpdateSource &source) { return source.name == name; })) {
            std::cerr << "iptxt update: --allow-missing: " << ::quoted(name, 80)
                      << " is not a source of " << terminalText(choice.config) << '\n';
            return 2;
        }
    const std::filesystem::path directory = updateStateDirectory();
    if (choice.status) {
        for (const std::string &line : updateStatus(*config, directory, std::time(nullptr)))
            std::cout << line << '\n';
        return 0;
    }
    if (const Status locked = lockUpdates(directory); !locked) {
        std::cerr << failureMessage("iptxt update", locked.failure()) << '\n';
        return 1;
    }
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
        if (config->sync)
            return runSyncOf(config->table, config->syncConfig);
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

// The command line.

constexpr std::string_view updateFooter = R"(
Renews the table from the sources of CONFIG (see iptxt(1) and /etc/plexora/update.conf): each
[source NAME] is fetched by HTTPS, only when it changed (ETag, Last-Modified), and verified: a
signed IPFire database by libloc against its key, and never older than the one installed; a
file by its published SHA-256 or MD5. All are imported into TABLE.new beside the table, in their
order; when more than max-change of the addresses change country the new table is kept there
and the table stays (--force-change installs it). Else it replaces the table in one rename, and
with sync = yes, iptxt sync runs. A source that fails keeps the table as it is, unless
--allow-missing names it. One line per source and one for the table go to stderr.
Exit status: 0 installed or already current, 1 a source failed or the change was refused, 2 bad
usage or a bad configuration (then nothing is touched).

Examples (one [source] each; more in update.conf):
  IPFire alone:  kind = ipfire, url = https://location.ipfire.org/databases/1/location.db.xz
  the RIRs:      kind = rir, url = https://ftp.ripe.net/pub/stats/ripencc/delegated-ripencc-
                 extended-latest (the .md5 beside it is checked), and one for each registry
  GeoLite2:      kind = geolite2, with AccountID and LicenseKey in /etc/GeoIP.conf (or
                 account-id = and license-key =); its .tar.gz is checked by its .sha256
  iptxt update --dry-run
  systemctl enable --now plexora-update.timer)";

Run addUpdateOptions(CLI::App &app, TableSource &)
{
    auto choice = std::make_shared<UpdateChoice>();
    app.add_option(
           "--config", choice->config, "the configuration (default: /etc/plexora/update.conf)")
        ->type_name("FILE");
    app.add_flag("--dry-run", choice->dryRun,
        "fetch, verify, import and show the change on stdout; install nothing");
    app.add_flag("--force-change", choice->forceChange,
        "install the new table even when more than max-change of it changed");
    app.add_option("--allow-missing", choice->allowMissing,
           "go on without this source when it fails; repeat it for more")
        ->type_name("NAME")
        ->allow_extra_args(false);
    app.add_flag("--status", choice->status,
        "when each source was checked and changed, its size, and the table's age");
    app.footer(std::string(updateFooter));
    return [choice] { return runUpdateCommand(*choice); };
}

} // namespace

const Command updateCommand {
    .name = "update",
    .description = "renew the table from the sources of /etc/plexora/update.conf, verified",
    .addOptions = addUpdateOptions,
    .readsTable = false,
};
