#pragma once

#include <QString>

#include <string_view>

// Whether bytes are well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool isValidUtf8(std::string_view bytes);

// Every byte as its Windows-1252 character; the five bytes that code page leaves undefined keep
// their own value, so nothing turns into a replacement character.
QString fromWindows1252(std::string_view bytes);

// The file's bytes for display: each line as UTF-8 where it is valid UTF-8, otherwise as
// Windows-1252. Lines end at LF; the text of one field is a line of its own.
QString displayText(std::string_view bytes);
