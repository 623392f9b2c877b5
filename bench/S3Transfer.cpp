// Moves files to and from a bucket through the project's S3 client, one request after another as the sync engine
// does, for scripts/bench-storage to time against other tools. Files are read whole and written whole, as the
// storage driver does with the bytes of one object.
//
// Choices of this program, not of the client: a file to put is mapped read-only and its mapping is handed to the
// client as the bytes to send, so no buffer is filled first; a fetched body is written from the client's buffer
// with plain write calls.
//
//   S3Transfer put KEY FILE | get KEY FILE | put-dir PREFIX DIR | get-dir PREFIX DIR
//
// The gateway comes from QUANDREL_ENDPOINT, QUANDREL_ACCESS_KEY, QUANDREL_SECRET_KEY and QUANDREL_BUCKET.

#include "Quandrel/storage/S3Client.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quandrel::Bytes;
using quandrel::S3Client;
namespace fs = std::filesystem;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        throw std::runtime_error(std::string(name) + " is not set");
    return value;
}

S3Client clientFromEnvironment() {
    const auto endpoint = quandrel::S3Endpoint::parse(environment("QUANDREL_ENDPOINT"));
    if (!endpoint)
        throw std::runtime_error("QUANDREL_ENDPOINT is not a URL with a host");
    return S3Client(*endpoint, environment("QUANDREL_ACCESS_KEY"), environment("QUANDREL_SECRET_KEY"),
                    environment("QUANDREL_BUCKET"));
}

// A file's bytes as a read-only mapping: the page cache's own pages, nothing copied.
class MappedFile {
public:
    explicit MappedFile(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status {};
        if (fd < 0 || ::fstat(fd, &status) != 0) {
            const auto error = errno;
            if (fd >= 0)
                ::close(fd);
            throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(error));
        }
        m_size = static_cast<std::size_t>(status.st_size);
        if (m_size > 0) {
            // Populating the whole mapping at once costs one call instead of a fault per few pages.
            m_data = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        }
        const auto error = errno;
        ::close(fd);
        if (m_data == MAP_FAILED)
            throw std::runtime_error("cannot map " + path.string() + ": " + std::strerror(error));
    }
    ~MappedFile() {
        if (m_size > 0)
            ::munmap(m_data, m_size);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    quandrel::ByteView bytes() const { return {static_cast<const std::uint8_t*>(m_data), m_size}; }

private:
    void* m_data = nullptr;
    std::size_t m_size = 0;
};

void writeFile(const fs::path& path, const Bytes& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    for (std::size_t written = 0; written < data.size();) {
        const auto count = ::write(fd, data.data() + written, data.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            const auto error = errno;
            ::close(fd);
            throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(error));
        }
        written += static_cast<std::size_t>(count);
    }
    if (::close(fd) != 0)
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
}

void run(const std::string& command, const std::string& name, const fs::path& path) {
    const auto client = clientFromEnvironment();
    if (command == "put") {
        client.put(name, MappedFile(path).bytes());
    } else if (command == "get") {
        writeFile(path, client.get(name).data);
    } else if (command == "put-dir") {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(path))
            if (entry.is_regular_file())
                files.push_back(entry.path());
        for (const auto& file : files)
            client.put(name + "/" + file.filename().string(), MappedFile(file).bytes());
    } else if (command == "get-dir") {
        fs::create_directories(path);
        const auto prefix = name + "/";
        for (const auto& object : client.listObjects(prefix, "/")) {
            const auto fileName = object.key.substr(prefix.size());
            if (fileName.empty() || fileName == "." || fileName == "..")
                continue; // no file can hold such an object
            writeFile(path / fileName, client.get(object.key).data);
        }
    } else {
        throw std::invalid_argument("unknown command " + command);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: S3Transfer put KEY FILE | get KEY FILE | put-dir PREFIX DIR | get-dir PREFIX DIR\n";
        return 2;
    }
    try {
        run(argv[1], argv[2], argv[3]);
    } catch (const std::exception& error) {
        std::cerr << "S3Transfer: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
