#include "Quandrel/sync/transfer/WriteBack.h"

#include "Quandrel/core/util/FileError.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quandrel {

WriteBack::WriteBack(std::filesystem::path path) : m_path(std::move(path)) {}

WriteBack::~WriteBack() {
    std::unique_lock lock(m_mutex);
    stop(lock);
}

void WriteBack::wrote(int fd, std::size_t bytes) {
    std::unique_lock lock(m_mutex);
    throwFailure();
    m_size += static_cast<std::int64_t>(bytes);
    if (m_size - m_started < stretchBytes) {
        return;
    }
    if (!m_worker.joinable()) {
        // Started by the first finished stretch only: a small file never needs it.
        m_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (m_fd < 0) {
            throwFileError("Couldn't write the file", m_path);
        }
        m_stopping = false;
        m_worker = std::thread([this] { work(); });
    }
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_failure != 0 || m_size - m_writtenOut <= writerLeadBytes; });
    throwFailure();
}

void WriteBack::restart() {
    std::unique_lock lock(m_mutex);
    stop(lock);
    m_failure = 0;
    m_size = m_started = m_writtenOut = 0;
}

void WriteBack::windDown() {
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
}

void WriteBack::finish() {
    std::unique_lock lock(m_mutex);
    stop(lock);
    throwFailure();
}

bool WriteBack::large() const {
    const std::lock_guard lock(m_mutex);
    return m_size >= (stretchesOnTheirWay + 1) * stretchBytes;
}

void WriteBack::stop(std::unique_lock<std::mutex>& lock) {
    if (!m_worker.joinable()) {
        return;
    }
    m_stopping = true;
    lock.unlock();
    m_changed.notify_all();
    m_worker.join();
    lock.lock();
    ::close(std::exchange(m_fd, -1));
}

void WriteBack::throwFailure() const {
    if (m_failure != 0) {
        throwFileError("Couldn't write the file", m_path, m_failure);
    }
}

void WriteBack::work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stopping || m_size - m_started >= stretchBytes; });
        if (m_stopping) {
            return;
        }
        const std::int64_t start = m_started;
        const std::int64_t oldest = m_writtenOut;
        const bool waits = start + stretchBytes - oldest > stretchesOnTheirWay * stretchBytes;
        lock.unlock();
        // Only a start: the kernel keeps any error of it for the wait below or the flush at the end.
        ::sync_file_range(m_fd, start, stretchBytes, SYNC_FILE_RANGE_WRITE);
        int failure = 0;
        // Waits for the oldest stretch on its way, writing out anything of it that the start passed over.
        if (waits &&
            ::sync_file_range(m_fd, oldest, stretchBytes,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
            failure = errno;
        }
        // A disk with a cache of its own (most SSDs, a virtual machine's disk) holds what it was given there until it
        // is told to keep it: told every few stretches while the rest arrives, so that the flush at the end has
        // little to do too.
        if (waits && failure == 0 && (oldest + stretchBytes) % (stretchesPerFlush * stretchBytes) == 0 &&
            ::fdatasync(m_fd) != 0) {
            failure = errno;
        }
        lock.lock();
        m_started = start + stretchBytes;
        if (waits) {
            m_writtenOut = oldest + stretchBytes;
        }
        if (failure != 0) {
            m_failure = failure;
            m_changed.notify_all();
            return;
        }
        m_changed.notify_all();
    }
}

} // namespace quandrel
