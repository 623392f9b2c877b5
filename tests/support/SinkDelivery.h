#pragma once

// What the real transport does with a request's body sink, for the transports the tests stand in with: the
// sink begins again with every send and receives only a success's body, which then leaves the response. The answer
// itself comes first, its header fields complete (answered(), once), then the bytes in pieces of at most 16 KiB, as
// curl hands them over; an empty body reaches the sink not at all. Whatever the sink throws reaches the caller as
// HttpBodySinkError.

#include "Quandrel/core/net/HttpBodySink.h"
#include "Quandrel/core/net/HttpTransport.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace quandrel::testing {

// curl's CURL_MAX_WRITE_SIZE.
inline constexpr std::size_t sinkPieceBytes = std::size_t{16} * 1024;

inline void beginSink(HttpBodySink* sink) {
    if (sink == nullptr) {
        return;
    }
    try {
        sink->begin();
    } catch (...) {
        throw HttpBodySinkError(std::current_exception());
    }
}

inline void deliverToSink(HttpBodySink* sink, HttpResponse& response) {
    if (sink == nullptr || response.status < 200 || response.status > 299) {
        return;
    }
    const Bytes body = std::exchange(response.body, {});
    if (body.empty()) {
        return;
    }
    try {
        sink->answered(response);
        for (std::size_t at = 0; at < body.size(); at += sinkPieceBytes) {
            sink->write(ByteView(body).subspan(at, std::min(sinkPieceBytes, body.size() - at)));
        }
    } catch (...) {
        throw HttpBodySinkError(std::current_exception());
    }
}

} // namespace quandrel::testing
