#pragma once

#include "cidr.h"
#include "failure.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Which nftables state of which network namespace a sync last left in step: the kernel counts
// every committed nftables transaction of a namespace (its generation), and a namespace's cookie
// is never given to another one. While both are unchanged, no set of any table has changed, and
// a set that was left holding blocks with this fingerprint still holds them, so the next sync
// need not read its elements back to know that.
struct NftablesMark
{
    std::uint64_t namespaceCookie = 0;
    std::uint32_t generation = 0;

    bool operator==(const NftablesMark &) const = default;
};

// The mark of the namespace the process runs in now; a failure when the kernel cannot tell.
Result<NftablesMark> nftablesMark();

struct SyncState
{
    NftablesMark mark;
    std::map<std::string, std::uint64_t> fingerprints; // by the set's place ("inet filter s_v4")
};

// A stable 64-bit mark of a set's content.
std::uint64_t fingerprintOf(const std::vector<Block> &blocks);

// The state file in directory; a failure when it cannot be read or is not one this program
// wrote, and then every set is read back.
Result<SyncState> readSyncState(const std::string &directory);

// Replaces the state file at once; with no state, removes it. A state that cannot be written
// only makes the next sync read the sets back.
void writeSyncState(const std::string &directory, const std::optional<SyncState> &state);
