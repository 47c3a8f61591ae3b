// Feeds arbitrary bytes, as a file, to the importer's mmdb or libloc reader (chosen at build
// time). A damaged database must end in an error: never a crash, a read out of bounds or a hang.
#include "binary_formats.h"
#include "progress.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const int fd = memfd_create("database", MFD_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("memfd_create failed");
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            throw std::runtime_error("cannot write the memory file");
        done += static_cast<std::size_t>(n);
    }
    RowCollector rows(true);
    rows.startInput(0, true);
    std::ostringstream ignored;
    Progress progress(ignored, false);
#ifdef FUZZ_LIBLOC
    const Result<std::string> notice = readLibloc(fd, "fuzz", rows, progress);
#else
    const Result<std::string> notice
        = readMmdb("/proc/self/fd/" + std::to_string(fd), "fuzz", rows, progress);
#endif
    // What was read is well-formed: every range in order within itself.
    for (const ImportedRow &row : rows.rows()) {
        if (row.last < row.first || (!row.ipv6 && row.last > largestIpv4))
            __builtin_trap();
    }
    close(fd);
    return 0;
}
