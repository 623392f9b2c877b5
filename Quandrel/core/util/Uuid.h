#pragma once

// Random (version 4) UUIDs in the canonical upper-case text form that event ids and capture file names use.

#include "Quandrel/core/util/Bytes.h"

#include <string>

namespace quandrel::Uuid {

// The 36-character text ("8-4-4-4-12" upper-case hexadecimal digits) of the version 4 UUID made from 16 random
// bytes; the version and variant bits are set over the given ones. Throws std::invalid_argument unless exactly
// 16 bytes are given.
std::string fromRandomBytes(ByteView random);

// A new random UUID from the system's cryptographic random source.
std::string random();

} // namespace quandrel::Uuid
