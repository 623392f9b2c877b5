#pragma once

// One object held in the bucket's quarantine, with the reason its document gave (lenient texts: the code may
// be one this program does not know).

#include <cstdint>
#include <optional>
#include <string>

namespace quandrel {

struct RemoteQuarantineItem {
    // The key after "quarantine/"; lists key their rows by it.
    std::string name;
    // As the bucket lists it (the stored, possibly encrypted size).
    std::int64_t size = 0;
    std::optional<std::string> reasonCode;
    std::optional<std::string> reasonMessage;

    bool operator==(const RemoteQuarantineItem&) const = default;
};

} // namespace quandrel
