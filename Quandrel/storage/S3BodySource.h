#pragma once

#include "Quandrel/core/util/Bytes.h"

#include <cstddef>

namespace quandrel {

// The body of an upload, read front to back one piece at a time, so that a large file never has to be held
// whole: S3Client::put asks for the whole body below the part size, else for one part after the other.
class S3BodySource {
public:
    virtual ~S3BodySource() = default;
    // The next `length` bytes, valid until the next call. Throws when the body cannot supply them all.
    virtual ByteView next(std::size_t length) = 0;
};

} // namespace quandrel
