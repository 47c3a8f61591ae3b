#pragma once

// An unsigned 128-bit integer: an IPv6 address, or a count of IPv6 /64 networks, which can
// reach 2^64.
__extension__ typedef unsigned __int128 Uint128;
