#include "shared_library.h"

#include <string_view>

namespace {

// The Debian package of each library the importer loads.
std::string_view packageOf(std::string_view soname)
{
    if (soname.starts_with("libmaxminddb"))
        return "libmaxminddb0";
    if (soname.starts_with("libloc"))
        return "libloc1";
    if (soname.starts_with("libarchive"))
        return "libarchive13";
    return {};
}

} // namespace

SharedLibrary::SharedLibrary(const char *soname)
    : m_soname(soname)
    // Bound lazily: bind looks up each function the program calls, and binding every symbol of
    // the library and of all it pulls in at once (some thirty libraries for libcurl) costs an
    // update that finds every source unchanged a tenth of its time.
    , m_handle(dlopen(soname, RTLD_LAZY | RTLD_LOCAL))
{
    if (m_handle)
        return;
    const char *reason = dlerror();
    std::string why
        = "cannot load " + m_soname + (reason ? std::string(": ") + reason : std::string());
    if (const std::string_view package = packageOf(m_soname); !package.empty())
        why.append("; install the package ").append(package);
    m_loaded = Failure { .reason = why };
}
