#pragma once

#include "Quandrel/core/util/Bytes.h"

#include <exception>
#include <stdexcept>

namespace quandrel {

struct HttpResponse;

// Where the body of a successful answer goes instead of memory, so that a large object streams to its file.
// The transport calls begin() before every send of the request (a repeated send starts the body again), then
// answered() and write() with the body's bytes, in order, of a status from 200 to 299 only; other answers' bodies stay
// in the response. What write() throws ends the transfer and reaches the caller as HttpBodySinkError.
class HttpBodySink {
public:
    virtual ~HttpBodySink() = default;
    virtual void begin() = 0;
    // The successful answer whose body follows, its header fields complete: called once per send, before the
    // first write(), when a body arrives. A sink that is never told must read the body as if it mattered.
    virtual void answered(const HttpResponse& /*response*/) {}
    virtual void write(ByteView bytes) = 0;
};

// Carries a failure of the sink (a full disk, a body that does not decrypt) through the transport unchanged:
// it is no failure of the network, and retrying cannot mend it.
class HttpBodySinkError : public std::runtime_error {
public:
    explicit HttpBodySinkError(std::exception_ptr cause)
        : std::runtime_error("The received body could not be stored"), m_cause(std::move(cause)) {}
    [[noreturn]] void rethrowCause() const { std::rethrow_exception(m_cause); }

private:
    std::exception_ptr m_cause;
};

} // namespace quandrel
