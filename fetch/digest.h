#pragma once

#include "failure.h"

#include <cstddef>
#include <string>
#include <string_view>

enum class DigestKind { Sha256, Md5 };

// A digest made as the bytes come, so that a download is not read a second time to check it.
class DigestStream final
{
public:
    DigestStream() = default;
    ~DigestStream();
    DigestStream(const DigestStream &) = delete;
    DigestStream &operator=(const DigestStream &) = delete;

    // Begins (or begins again) a digest of kind.
    Status start(DigestKind kind);
    // Only after start succeeded.
    void add(const void *data, std::size_t size);
    // The digest of everything added since start, in lower-case hexadecimal.
    std::string finish();

private:
    void *m_context = nullptr;
};

// The digest of the file open at fd, from its start, in lower-case hexadecimal; by libcrypto.
Result<std::string> fileDigest(int fd, DigestKind kind);

// The first word of text that is a digest of kind in hexadecimal, lower-cased: the forms the
// sources publish ("HEX  NAME", "MD5 (NAME) = HEX", HEX alone). Empty when there is none.
std::string digestIn(std::string_view text, DigestKind kind);
