#include "Quandrel/sync/transfer/WriteBack.h"

#include "Quandrel/core/util/FileError.h"

#include <fcntl.h>
#include <unistd.h>

namespace quandrel {

void WriteBack::wrote(int fd, std::size_t bytes) {
    m_size += static_cast<std::int64_t>(bytes);
    while (m_size - m_started >= stretchBytes) {
        // Only a start: the kernel keeps any error of it for the wait below or the flush at the end.
        ::sync_file_range(fd, m_started, stretchBytes, SYNC_FILE_RANGE_WRITE);
        m_started += stretchBytes;
        if (m_started - m_writtenOut <= stretchesOnTheirWay * stretchBytes) {
            continue;
        }
        // Waits for the oldest stretch on its way, writing out anything of it that the start passed over.
        if (::sync_file_range(fd, m_writtenOut, stretchBytes,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
            throwFileError("Couldn't write the file", m_path);
        }
        m_writtenOut += stretchBytes;
        // A disk with a cache of its own (most SSDs, a virtual machine's disk) holds what it was given there until it
        // is told to keep it: told every few stretches while the rest arrives, so that the flush at the end has
        // little to do too.
        if (m_writtenOut % (stretchesPerFlush * stretchBytes) == 0 && ::fdatasync(fd) != 0) {
            throwFileError("Couldn't write the file", m_path);
        }
    }
}

} // namespace quandrel
