#pragma once

#include "failure.h"

#include <dlfcn.h>

#include <string>

// The libraries that read the binary and compressed formats (libmaxminddb, libloc with libcrypto,
// libarchive with its compressors) are loaded when an import first needs one, not when iptxt
// starts: every other subcommand would otherwise pay for their relocation at each start.
class SharedLibrary final
{
public:
    // Loads soname ("libmaxminddb.so.0") for the rest of the process, or keeps the reason.
    explicit SharedLibrary(const char *soname);
    SharedLibrary(const SharedLibrary &) = delete;
    SharedLibrary &operator=(const SharedLibrary &) = delete;

    // Sets function to the library's symbol name, typed as the library's header declares it.
    // Once one is missing the library counts as not loaded.
    template<typename Function> void bind(Function *&function, const char *name)
    {
        function = m_handle ? reinterpret_cast<Function *>(dlsym(m_handle, name)) : nullptr;
        if (m_handle && !function) {
            m_loaded = Failure { .reason = m_soname + " has no " + name };
            m_handle = nullptr;
        }
    }

    // Done, or why it is not loaded, with the Debian package to install where the name is known.
    const Status &loaded() const { return m_loaded; }

private:
    std::string m_soname;
    void *m_handle = nullptr;
    Status m_loaded = Done {};
};
