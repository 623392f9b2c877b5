#pragma once

// A bucket of one test's own on the S3 gateway of the tests, under a fresh random name: made at construction,
// emptied and removed at destruction, since the gateway keeps every object in RAM. A failure to remove it is
// reported as a failure of the running test.

#include "support/S3Gateway.h"

#include "Quandrel/storage/S3Client.h"

#include <memory>
#include <string>

namespace quandrel::testing {

class ScratchBucket {
public:
    // Throws S3ClientError when the bucket cannot be made.
    ScratchBucket(const S3Gateway& gateway, const std::string& namePrefix);
    ~ScratchBucket();
    ScratchBucket(const ScratchBucket&) = delete;
    ScratchBucket& operator=(const ScratchBucket&) = delete;

    const std::string& name() const { return m_name; }
    // The bot's side: the project's own client with the gateway's keys, on this bucket.
    S3Client& client() const { return *m_client; }

private:
    std::string m_name;
    std::unique_ptr<S3Client> m_client;
};

} // namespace quandrel::testing
