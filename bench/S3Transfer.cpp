// Moves files to and from a bucket through the project's S3 client, one request after another as the sync engine
// does, for scripts/bench-storage to time against other tools. Each file goes the storage driver's own way: read
// once, one 8 MiB part at a time, for a put; streamed into a temporary file beside the target, flushed and
// renamed over it, for a get. Neither direction holds a whole object in memory.
//
//   S3Transfer put KEY FILE | get KEY FILE | put-dir PREFIX DIR | get-dir PREFIX DIR
//
// The gateway comes from QUANDREL_ENDPOINT, QUANDREL_ACCESS_KEY, QUANDREL_SECRET_KEY and QUANDREL_BUCKET.

#include "Quandrel/storage/S3Client.h"
#include "Quandrel/sync/local/LocalFiles.h"
#include "Quandrel/sync/transfer/DownloadWriter.h"
#include "Quandrel/sync/transfer/UploadReader.h"

#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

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

void put(const S3Client& client, const std::string& key, const fs::path& file) {
    quandrel::UploadReader reader(file);
    client.put(key, reader.storedSize(), reader);
}

void get(const S3Client& client, const std::string& key, const fs::path& file) {
    // A file already there is the benchmark's own from an earlier run, which the download replaces.
    std::optional<quandrel::FileStamp> earlier;
    if (struct stat info{}; ::stat(file.c_str(), &info) == 0) {
        earlier = quandrel::FileStamp{info.st_size, quandrel::LocalFiles::millisecondsSince1970(info.st_mtim), {}, {}};
    }
    quandrel::DownloadWriter writer(file, false, [] { return std::pair<std::string, std::string>(); });
    client.get(key, writer);
    writer.commit(earlier, file.filename().string() + ".conflict");
}

void run(const std::string& command, const std::string& name, const fs::path& path) {
    const auto client = clientFromEnvironment();
    if (command == "put") {
        put(client, name, path);
    } else if (command == "get") {
        get(client, name, path);
    } else if (command == "put-dir") {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(path))
            if (entry.is_regular_file())
                files.push_back(entry.path());
        for (const auto& file : files)
            put(client, name + "/" + file.filename().string(), file);
    } else if (command == "get-dir") {
        fs::create_directories(path);
        const auto prefix = name + "/";
        for (const auto& object : client.listObjects(prefix, "/")) {
            const auto fileName = object.key.substr(prefix.size());
            if (fileName.empty() || fileName == "." || fileName == "..")
                continue; // no file can hold such an object
            get(client, object.key, path / fileName);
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
