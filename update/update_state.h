#pragma once

#include "failure.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

// What an update remembers of each source between runs, in one file per configuration under
// the state directory (/var/lib/plexora/update), beside the copies of the sources' files.

struct SourceState
{
    std::string etag;
    std::string lastModified;
    std::int64_t checked = 0; // when last asked, in seconds since the epoch
    std::int64_t changed = 0; // when a new file last came
    std::uint64_t size = 0; // of the copy at hand
    std::string fetched; // the copy's SHA-256
    std::string installed; // the SHA-256 of the file that the installed table was made from
    std::int64_t created = 0; // a signed database's creation time, of the installed one
};

struct UpdateState
{
    std::map<std::string, SourceState> sources;
};

// Where a configuration's state lives: its file and the directory of its copies, named from the
// configuration's absolute path.
struct StatePlace
{
    std::filesystem::path directory;
    std::filesystem::path file;
    std::filesystem::path copies;
};
StatePlace statePlace(const std::filesystem::path &stateDirectory, const std::string &config);

// The state, or an empty one when there is none yet; a damaged file counts as none.
UpdateState readUpdateState(const std::filesystem::path &file);
// Writes it through a temporary file renamed into place.
Status writeUpdateState(const std::filesystem::path &file, const UpdateState &state);
