// Not a Google benchmark: one sync pass of the storage driver over a folder, against the bucket that a KEY=VALUE
// credentials file names (the file that the storage tests' gateway fixture writes), timed. scripts/bench-sync
// runs it beside sha256sum and rclone. The state files live in $HOME/.quandrel as in the application, so a second
// run over the same folder is a pass over an unchanged folder.
//
//   SyncPass ROOT ENVFILE
//
// Prints "operations N seconds S"; exits 1 with the error's text when the pass fails.

#include "Quandrel/sync/driver/StorageDriver.h"
#include "Quandrel/sync/state/MacEnv.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ROOT ENVFILE\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "SyncPass: cannot read %s\n", argv[2]);
        return 2;
    }
    auto credentials = quandrel::MacEnv::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    // Signed uploads need a device; the gateway does not check who signed.
    credentials.try_emplace("QUANDREL_DEVICE_ID", "bench-device");
    credentials.try_emplace("QUANDREL_DEVICE_SECRET", "bench-device-secret");

    quandrel::StorageDriver driver(argv[1]);
    driver.applyEnvironment(credentials);
    std::int64_t planned = 0;
    const auto started = std::chrono::steady_clock::now();
    try {
        driver.sync([&](std::int64_t count) { planned = count; });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "SyncPass: the pass failed: %s\n", error.what());
        return 1;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    std::printf("operations %lld seconds %.3f\n", static_cast<long long>(planned), elapsed.count());
    return 0;
}
