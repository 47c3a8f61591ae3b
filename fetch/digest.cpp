#include "digest.h"

#include "shared_library.h"

#include <openssl/evp.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

struct Crypto
{
    decltype(&EVP_MD_CTX_new) newContext = nullptr;
    decltype(&EVP_MD_CTX_free) freeContext = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
    decltype(&EVP_md5) md5 = nullptr;
    decltype(&EVP_DigestInit_ex) init = nullptr;
    decltype(&EVP_DigestUpdate) update = nullptr;
    decltype(&EVP_DigestFinal_ex) final = nullptr;
    Status loaded = Done {};
};

const Crypto &crypto()
{
    static const Crypto loaded = [] {
        static SharedLibrary library("libcrypto.so.3");
        Crypto f;
        library.bind(f.newContext, "EVP_MD_CTX_new");
        library.bind(f.freeContext, "EVP_MD_CTX_free");
        library.bind(f.sha256, "EVP_sha256");
        library.bind(f.md5, "EVP_md5");
        library.bind(f.init, "EVP_DigestInit_ex");
        library.bind(f.update, "EVP_DigestUpdate");
        library.bind(f.final, "EVP_DigestFinal_ex");
        f.loaded = library.loaded();
        return f;
    }();
    return loaded;
}

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

DigestStream::~DigestStream()
{
    if (m_context != nullptr)
        crypto().freeContext(static_cast<EVP_MD_CTX *>(m_context));
}

Status DigestStream::start(DigestKind kind)
{
    const Crypto &f = crypto();
    if (!f.loaded)
        return f.loaded.failure();
    if (m_context == nullptr)
        m_context = f.newContext();
    if (m_context == nullptr
        || f.init(static_cast<EVP_MD_CTX *>(m_context),
               kind == DigestKind::Sha256 ? f.sha256() : f.md5(), nullptr)
            != 1)
        return Failure { .reason = "libcrypto cannot make the digest" };
    return Done {};
}

void DigestStream::add(const void *data, std::size_t size)
{
    crypto().update(static_cast<EVP_MD_CTX *>(m_context), data, size);
}

std::string DigestStream::finish()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    crypto().final(static_cast<EVP_MD_CTX *>(m_context), digest, &size);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 15]);
    }
    return text;
}

Result<std::string> fileDigest(int fd, DigestKind kind)
{
    DigestStream stream;
    if (const Status started = stream.start(kind); !started)
        return started.failure();
    std::vector<unsigned char> buffer(1 << 20);
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int error = errno;
            return Failure { .reason = std::strerror(error), .systemError = error };
        }
        if (got == 0)
            break;
        stream.add(buffer.data(), static_cast<std::size_t>(got));
        at += got;
    }
    return stream.finish();
}

std::string digestIn(std::string_view text, DigestKind kind)
{
    const std::size_t length = kind == DigestKind::Sha256 ? 64 : 32;
    for (std::size_t at = 0; at < text.size();) {
        if (!isHex(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && isHex(text[end]))
            ++end;
        // A word of its own: not part of a longer one of letters and digits, such as a name.
        const bool alone = (at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1])))
            && (end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end])));
        if (alone && end - at == length) {
            std::string digest(text.substr(at, length));
            for (char &c : digest)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return digest;
        }
        at = end;
    }
    return {};
}
