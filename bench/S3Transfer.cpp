// Moves files to and from a bucket through the project's S3 client, one request after another as the sync engine
// does, for scripts/bench-storage to time against other tools. Files are read whole and written whole, as the
// storage driver does with the bytes of one object.
//
//   S3Transfer put KEY FILE | get KEY FILE | put-dir PREFIX DIR | get-dir PREFIX DIR
//
// The gateway comes from QUANDREL_ENDPOINT, QUANDREL_ACCESS_KEY, QUANDREL_SECRET_KEY and QUANDREL_BUCKET.

#include "Quandrel/storage/S3Client.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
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

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    Bytes data(fs::file_size(path));
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return data;
}

void writeFile(const fs::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void run(const std::string& command, const std::string& name, const fs::path& path) {
    const auto client = clientFromEnvironment();
    if (command == "put") {
        client.put(name, readFile(path));
    } else if (command == "get") {
        writeFile(path, client.get(name).data);
    } else if (command == "put-dir") {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(path))
            if (entry.is_regular_file())
                files.push_back(entry.path());
        for (const auto& file : files)
            client.put(name + "/" + file.filename().string(), readFile(file));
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
