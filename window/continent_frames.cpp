/*
 * Keeps a constant table of frames and hands it out whole or by a search on the group; the results
 * refer to static storage.
 */
#include "continent_frames.h"

#include <array>
#include <stdexcept>

namespace {

using enum CountryGroup;

// Neighbouring frames stand 105 twips, or 7 pixels, apart: Frame1 begins at 3480, after Frame2's
// 3375.
constexpr std::array<GroupFrame, 5> frames { {
    { America, "Frame2", "America", 0, 0, 3375, 4215 },
    { Asia, "Frame4", "Asia", 0, 4320, 3375, 4215 },
    { Europe, "Frame1", "Europe", 3480, 0, 8055, 2895 },
    { Africa, "Frame5", "Africa", 11640, 0, 1815, 1335 },
    { Australia, "Frame3", "Australia", 11640, 1440, 1815, 1815 },
} };

} // namespace

std::span<const GroupFrame> continentFrames()
{
    return frames;
}

const GroupFrame &frameOf(CountryGroup group)
{
    for (const GroupFrame &frame : frames) {
        if (frame.group == group)
            return frame;
    }
    throw std::out_of_range("no frame for this group");
}
