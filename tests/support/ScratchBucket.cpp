/*
 * Drives the bucket's whole life through one client: a request without a key acts on the bucket
 * itself, one with a key on an object.
 */
#include "support/ScratchBucket.h"

#include "Quandrel/core/crypto/Crypto.h"

#include <gtest/gtest.h>

namespace quandrel::testing {

// m_name must stay declared before m_client, which is built from it.
ScratchBucket::ScratchBucket(const S3Gateway& gateway, const std::string& namePrefix)
    : m_name(namePrefix + Crypto::hex(Crypto::randomBytes(6))),
      m_client(std::make_unique<S3Client>(*S3Endpoint::parse(gateway.endpoint), gateway.accessKey, gateway.secretKey,
                                          m_name)) {
    m_client->request("PUT", std::nullopt);
}

ScratchBucket::~ScratchBucket() {
    // An exception that left the destructor would end the whole test process.
    try {
        // S3 refuses to remove a bucket that still holds objects.
        for (const S3Object& object : m_client->listObjects("")) {
            m_client->request("DELETE", object.key);
        }
        m_client->request("DELETE", std::nullopt);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "could not remove the bucket " << m_name << ": " << error.what();
    }
}

} // namespace quandrel::testing
