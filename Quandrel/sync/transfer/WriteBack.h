#pragma once

// The write-back of a file written from its start to its end, done stretch by stretch on a thread of its own while
// the rest still arrives, so that the writer never waits for the disk unless it has run far ahead of it, and little
// is left for the disk when the last byte lands.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

namespace quandrel {

// Follows the bytes appended to an open file. Each finished stretch is sent to the disk at once instead of waiting in
// memory for the kernel's write-back; beside the writer, the oldest stretch is waited for once a few are on their way,
// and the file is flushed every few stretches: its bytes not yet on the disk stay few, and a flush at its end waits
// only for them. The writer itself waits only when the disk has fallen `writerLeadBytes` behind it.
class WriteBack {
public:
    static constexpr std::int64_t stretchBytes = std::int64_t{8} << 20;
    // Finished stretches that may still be on their way to the disk while the next one is sent.
    static constexpr std::int64_t stretchesOnTheirWay = 2;
    // Stretches written out between two flushes of the file.
    static constexpr std::int64_t stretchesPerFlush = 4;
    // How far the writer may run ahead of what is written out: the file's unwritten pages stay this few whatever its
    // size, and a burst of the disk's slowness is absorbed without holding the writer back.
    static constexpr std::int64_t writerLeadBytes = 8 * stretchBytes;

    // `path` names the file in errors.
    explicit WriteBack(std::filesystem::path path);
    // Stops the thread: it ends after the disk operation it is in.
    ~WriteBack();
    WriteBack(const WriteBack&) = delete;
    WriteBack& operator=(const WriteBack&) = delete;

    // `bytes` more were written at the end of the file open at `fd`. Waits while the disk is `writerLeadBytes`
    // behind. Throws the file system's error when a stretch could not be written out or flushed (the kernel reports
    // that error once only, so no later flush would see it).
    void wrote(int fd, std::size_t bytes);
    // The file was emptied to be written again from its start.
    void restart();
    // Tells the thread to end after the disk operation it is in, without waiting for it: the file's flush as a whole,
    // which covers whatever the thread had still to do, may begin meanwhile.
    void windDown();
    // Waits for the thread to end, and throws its error, as wrote() does.
    void finish();

    // Whether the file is long enough for its older stretches to be waited for as it arrives: then a flush of the
    // whole file costs little more than its last few stretches.
    bool large() const;

private:
    void work();
    // With the lock held: ends the thread, once it is out of the disk operation it is in.
    void stop(std::unique_lock<std::mutex>& lock);
    // With the lock held: throws the thread's error, if it had one.
    void throwFailure() const;

    const std::filesystem::path m_path;
    // The thread's own descriptor of the file, so that the writer may close its own at any time.
    int m_fd = -1;
    std::thread m_worker;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopping = false;
    int m_failure = 0;
    std::int64_t m_size = 0;
    // Ends of the stretches whose write-back was started, and of those written out (their data, not yet the file's
    // own record of them: a flush at the end commits that).
    std::int64_t m_started = 0;
    std::int64_t m_writtenOut = 0;
};

} // namespace quandrel
