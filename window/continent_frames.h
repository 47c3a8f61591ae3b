#pragma once

#include "country_catalogue.h"

#include <span>
#include <string_view>

// A captioned frame of the window that holds one continent's buttons. Geometry is in twips
// (1/1440 inch, 15 to a pixel at 96 dots per inch), as the window's layout was drawn.
struct GroupFrame
{
    CountryGroup group;
    std::string_view name; // the frame's object name, "Frame1" to "Frame5"
    std::string_view caption;
    int left, top, width, height;
};

// The five frames, in the order the window creates them.
std::span<const GroupFrame> continentFrames();
const GroupFrame &frameOf(CountryGroup group);
