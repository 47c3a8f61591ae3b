#include "update_state.h"

#include "whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// A value that a line of the file can hold: what a server sends in a header may hold anything.
std::string clean(std::string_view value)
{
    std::string text;
    for (const char c : value)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            text.push_back(c);
    return text;
}

std::int64_t number(const std::string &text)
{
    return std::strtoll(text.c_str(), nullptr, 10);
}

} // namespace

StatePlace statePlace(const std::filesystem::path &stateDirectory, const std::string &config)
{
    std::string name;
    for (const char c : std::filesystem::absolute(config).lexically_normal().string().substr(1))
        name.push_back(c == '/' ? '-' : c);
    return { stateDirectory, stateDirectory / (name + ".state"), stateDirectory / (name + ".d") };
}

UpdateState readUpdateState(const std::filesystem::path &file)
{
    UpdateState state;
    const Result<FileBytes> bytes = readRegularFile(file);
    if (!bytes)
        return state;
    const std::string_view text(bytes->data(), bytes->size());
    // Lines "SOURCE<TAB>FIELD<TAB>VALUE".
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end;
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t first = line.find('\t');
        const std::size_t second = line.find('\t', first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos)
            continue;
        SourceState &source = state.sources[std::string(line.substr(0, first))];
        const std::string_view field = line.substr(first + 1, second - first - 1);
        const std::string value(line.substr(second + 1));
        if (field == "etag")
            source.etag = value;
        else if (field == "last-modified")
            source.lastModified = value;
        else if (field == "checked")
            source.checked = number(value);
        else if (field == "changed")
            source.changed = number(value);
        else if (field == "size")
            source.size = static_cast<std::uint64_t>(number(value));
        else if (field == "fetched")
            source.fetched = value;
        else if (field == "installed")
            source.installed = value;
        else if (field == "created")
            source.created = number(value);
    }
    return state;
}

Status writeUpdateState(const std::filesystem::path &file, const UpdateState &state)
{
    std::string text;
    for (const auto &[name, source] : state.sources) {
        const auto add = [&](std::string_view field, const std::string &value) {
            text += name + "\t" + std::string(field) + "\t" + clean(value) + "\n";
        };
        add("etag", source.etag);
        add("last-modified", source.lastModified);
        add("checked", std::to_string(source.checked));
        add("changed", std::to_string(source.changed));
        add("size", std::to_string(source.size));
        add("fetched", source.fetched);
        add("installed", source.installed);
        add("created", std::to_string(source.created));
    }
    // A temporary file renamed into place, not flushed to disk first: a state lost to a crash
    // costs only one unconditional download, and the check of an update that finds every source
    // current stays a few milliseconds.
    const std::string temporary = file.string() + ".tmp-" + std::to_string(::getpid());
    const int fd
        = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return Failure {
            .reason = std::strerror(errno), .systemError = errno, .place = { .name = temporary }
        };
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return Failure {
                .reason = std::strerror(error), .systemError = error, .place = { .name = temporary }
            };
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (::close(fd) != 0 || ::rename(temporary.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return Failure {
            .reason = std::strerror(error), .systemError = error, .place = { .name = file.string() }
        };
    }
    return Done {};
}
