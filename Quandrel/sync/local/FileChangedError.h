#pragma once

#include <filesystem>
#include <stdexcept>

namespace quandrel {

// A local file that changed while it was being read (written to, cut short, replaced), or that is no longer the
// version a pass looked at: what was read is no whole version of it. Nothing is sent or recorded from such a read;
// the file is read again once it has stayed unchanged for a moment.
class FileChangedError : public std::runtime_error {
public:
    explicit FileChangedError(const std::filesystem::path& file)
        : std::runtime_error("Couldn't send " + file.filename().string() +
                             ": it changed while it was being read. It is sent once it stays unchanged.") {}
    using std::runtime_error::runtime_error;
};

} // namespace quandrel
