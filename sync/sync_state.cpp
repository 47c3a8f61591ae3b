#include "sync_state.h"

#include "whole_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

namespace {

constexpr std::string_view fileName = "/sync.state";
constexpr std::string_view firstLine = "plexora sync state 1";

Failure noGeneration()
{
    return Failure { .reason = "the kernel's answer holds no nftables generation" };
}

// The NFTA_GEN_ID attribute of a NFT_MSG_NEWGEN reply.
Result<std::uint32_t> generationIn(const char *reply, std::size_t size)
{
    constexpr std::size_t header = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    nlmsghdr message;
    if (size < header)
        return noGeneration();
    std::memcpy(&message, reply, sizeof message);
    // The kernel answers a process that may not administer the network with an error.
    if (int error = 0; message.nlmsg_type == NLMSG_ERROR) {
        std::memcpy(&error, reply + NLMSG_HDRLEN, sizeof error);
        if (error < 0)
            return Failure { .reason = "the kernel does not tell the nftables generation: "
                    + std::string(std::strerror(-error)),
                .systemError = -error };
    }
    if (message.nlmsg_len > size
        || message.nlmsg_type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN))
        return noGeneration();
    for (std::size_t at = header; at + NLA_HDRLEN <= message.nlmsg_len;) {
        nlattr attribute;
        std::memcpy(&attribute, reply + at, sizeof attribute);
        if (attribute.nla_len < NLA_HDRLEN || at + attribute.nla_len > message.nlmsg_len)
            return noGeneration();
        if ((attribute.nla_type & NLA_TYPE_MASK) == NFTA_GEN_ID
            && attribute.nla_len >= NLA_HDRLEN + sizeof(std::uint32_t)) {
            std::uint32_t id;
            std::memcpy(&id, reply + at + NLA_HDRLEN, sizeof id);
            return ntohl(id);
        }
        at += NLA_ALIGN(attribute.nla_len);
    }
    return noGeneration();
}

Failure systemFailure(const char *doing)
{
    const int error = errno;
    return Failure { .reason = std::string("cannot ") + doing + ": " + std::strerror(error),
        .systemError = error };
}

Result<std::uint32_t> askGeneration(int fd)
{
    struct
    {
        nlmsghdr header;
        nfgenmsg body;
    } request {};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.body.nfgen_family = AF_UNSPEC;
    request.body.version = NFNETLINK_V0;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (sendto(
            fd, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel)
        != static_cast<ssize_t>(sizeof request))
        return systemFailure("ask the kernel for the nftables generation");
    std::array<char, 8192> reply;
    const ssize_t got = recv(fd, reply.data(), reply.size(), 0);
    if (got < 0)
        return systemFailure("read the nftables generation");
    return generationIn(reply.data(), static_cast<std::size_t>(got));
}

Failure damagedState(const std::string &path)
{
    return Failure { .reason = "is not a sync state this program wrote",
        .place = { .name = path } };
}

} // namespace

Result<NftablesMark> nftablesMark()
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd < 0)
        return systemFailure("open a netfilter socket");
    NftablesMark mark;
    socklen_t size = sizeof mark.namespaceCookie;
    const bool cookie
        = getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &mark.namespaceCookie, &size) == 0
        && size == sizeof mark.namespaceCookie;
    const Result<std::uint32_t> generation = cookie
        ? askGeneration(fd)
        : Failure { .reason = "the kernel does not tell the network namespace's cookie" };
    close(fd);
    if (!generation)
        return generation.failure();
    mark.generation = *generation;
    return mark;
}

std::uint64_t fingerprintOf(const std::vector<Block> &blocks)
{
    // FNV-1a over each block's family, address and prefix length.
    std::uint64_t hash = 14695981039346656037ull;
    const auto add = [&hash](std::uint8_t byte) {
        hash ^= byte;
        hash *= 1099511628211ull;
    };
    for (const Block &block : blocks) {
        add(static_cast<std::uint8_t>(block.first.family));
        for (int shift = 120; shift >= 0; shift -= 8)
            add(static_cast<std::uint8_t>(block.first.value >> shift));
        add(static_cast<std::uint8_t>(block.prefix));
    }
    return hash;
}

Result<SyncState> readSyncState(const std::string &directory)
{
    const std::string path = directory + std::string(fileName);
    const Result<FileBytes> bytes = readRegularFile(path);
    if (!bytes)
        return Failure { .reason = bytes.failure().reason,
            .systemError = bytes.failure().systemError,
            .place = { .name = path } };
    std::istringstream in(std::string(bytes->data(), bytes->size()));
    std::string line;
    SyncState state;
    if (!std::getline(in, line) || line != firstLine)
        return damagedState(path);
    if (!(in >> state.mark.namespaceCookie >> state.mark.generation))
        return damagedState(path);
    std::string family;
    std::string table;
    std::string set;
    std::uint64_t fingerprint = 0;
    while (in >> family >> table >> set >> std::hex >> fingerprint >> std::dec)
        state.fingerprints[family + " " + table + " " + set] = fingerprint;
    if (!in.eof())
        return damagedState(path);
    return state;
}

void writeSyncState(const std::string &directory, const std::optional<SyncState> &state)
{
    const std::string path = directory + std::string(fileName);
    if (!state) {
        unlink(path.c_str());
        return;
    }
    std::string text = std::string(firstLine) + "\n" + std::to_string(state->mark.namespaceCookie)
        + " " + std::to_string(state->mark.generation) + "\n";
    for (const auto &[place, fingerprint] : state->fingerprints) {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fingerprint));
        text += place + " " + hex + "\n";
    }
    const std::string temporary = path + ".new";
    const int fd
        = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    const bool written = writeAll(fd, text).ok();
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0)
        unlink(temporary.c_str());
}
