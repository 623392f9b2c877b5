/*
 * Streams a fetched body into a file it creates itself. Pieces given to write() go straight to
 * writeOut() or first through the decoder, whose plaintext comes back to writeOut(). Until keep()
 * has succeeded, the destructor deletes the file.
 */
#include "Quandrel/sync/transfer/FetchedFile.h"

#include "Quandrel/core/util/AtomicFile.h"
#include "Quandrel/core/util/FileError.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace quandrel {

// O_EXCL makes an existing name an error, so the destructor can only unlink a file created here.
FetchedFile::FetchedFile(std::filesystem::path path, bool decrypt, BodyDecoder::Passphrases passphrases)
    : m_path(std::move(path)),
      m_file(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)) {
    if (m_file.get() < 0) {
        throwFileError("Couldn't write the file", m_path);
    }
    if (decrypt) {
        m_decoder.emplace(true, std::move(passphrases), [this](ByteView plain) { writeOut(plain); });
    }
}

FetchedFile::~FetchedFile() {
    if (!m_kept) {
        ::unlink(m_path.c_str());
    }
}

void FetchedFile::begin() {
    // Another send of the request starts the body again.
    if (m_written > 0 && (::ftruncate(m_file.get(), 0) != 0 || ::lseek(m_file.get(), 0, SEEK_SET) != 0)) {
        throwFileError("Couldn't write the file", m_path);
    }
    m_written = 0;
    if (m_decoder) {
        m_decoder->begin();
    }
}

void FetchedFile::write(ByteView bytes) {
    if (m_decoder) {
        m_decoder->write(bytes);
    } else {
        writeOut(bytes);
    }
}

void FetchedFile::writeOut(ByteView bytes) {
    writeToEnd(m_file.get(), m_path, asText(bytes));
    m_written += static_cast<std::int64_t>(bytes.size());
}

std::int64_t FetchedFile::keep() {
    // Comes before m_kept is set: when finish() throws, the destructor still removes the file.
    if (m_decoder) {
        m_decoder->finish();
    }
    if (m_file.close() != 0) {
        throwFileError("Couldn't write the file", m_path);
    }
    m_kept = true;
    return m_written;
}

} // namespace quandrel
