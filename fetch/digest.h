#pragma once

#include "failure.h"

#include <string>
#include <string_view>

enum class DigestKind { Sha256, Md5 };

// The digest of the file open at fd, from its start, in lower-case hexadecimal; by libcrypto.
Result<std::string> fileDigest(int fd, DigestKind kind);

// The first word of text that is a digest of kind in hexadecimal, lower-cased: the forms the
// sources publish ("HEX  NAME", "MD5 (NAME) = HEX", HEX alone). Empty when there is none.
std::string digestIn(std::string_view text, DigestKind kind);
