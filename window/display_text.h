#pragma once

#include <QString>

#include <string_view>

// Every byte as its Windows-1252 character; the five bytes that code page leaves undefined keep
// their own value, so nothing turns into a replacement character.
QString fromWindows1252(std::string_view bytes);

// Lines longer than this are shown cut, with a note of what is left out: a text box lays out a
// line of megabytes for minutes, and no real range line comes near it.
inline constexpr std::size_t longestShownLine = 10'000;

// The file's bytes for display: each line as UTF-8 where it is valid UTF-8, otherwise as
// Windows-1252, and cut after longestShownLine bytes. Lines end at LF; the text of one field is
// a line of its own.
QString displayText(std::string_view bytes);

// Text of the program's own, such as a caption or a frame's name, which is UTF-8.
QString fromView(std::string_view text);

// The text with every character that sets the direction of what follows (U+202A to U+202E,
// U+2066 to U+2069, U+200E, U+200F and U+061C) written out as "<U+202E>", so that a name shows
// its characters in the order they stand, however it tries to turn the line around.
QString withVisibleDirectionControls(const QString &text);

// A name as a list shows it: between double quotes when it begins or ends with white space,
// which would not be seen otherwise ("Germany " is not the button's Germany), as iptxt check
// quotes it; any other name as it is.
QString shownName(const QString &name);
