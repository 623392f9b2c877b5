#pragma once

// The write-back of a file written from its start to its end, begun stretch by stretch while the rest still
// arrives, so that little is left for the disk when the last byte lands.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <utility>

namespace quandrel {

// Follows the bytes appended to an open file. Each finished stretch goes to the disk at once instead of waiting in
// memory for the kernel's write-back, the writer waits for an older stretch once a few are on their way, and the
// file is flushed every few stretches: its bytes not yet on the disk stay few, and a flush at its end waits only
// for them.
class WriteBack {
public:
    static constexpr std::int64_t stretchBytes = std::int64_t{8} << 20;
    // Finished stretches that may still be on their way to the disk while the next one is written.
    static constexpr std::int64_t stretchesOnTheirWay = 2;
    // Stretches written out between two flushes of the file.
    static constexpr std::int64_t stretchesPerFlush = 4;

    // `path` names the file in errors.
    explicit WriteBack(std::filesystem::path path) : m_path(std::move(path)) {}

    // `bytes` more were written at the end of the file open at `fd`. Throws the file system's error when a
    // stretch could not be written out or flushed (the kernel reports that error once only, so no later flush
    // would see it).
    void wrote(int fd, std::size_t bytes);
    // The file was emptied to be written again from its start.
    void restart() { m_size = m_started = m_writtenOut = 0; }

    // Whether the writing has waited for the disk: then a flush of the whole file costs little more than its last
    // few stretches.
    bool waitedForTheDisk() const { return m_writtenOut > 0; }

private:
    std::filesystem::path m_path;
    std::int64_t m_size = 0;
    // Ends of the stretches whose write-back was started, and of those written out (their data, not yet the
    // file's own record of them: a flush at the end commits that).
    std::int64_t m_started = 0;
    std::int64_t m_writtenOut = 0;
};

} // namespace quandrel
