#pragma once

// What the real transport does with a request's body sink, for the transports the tests stand in with: the
// sink begins again with every send, receives only a success's body (which then leaves the response), and
// whatever it throws reaches the caller as HttpBodySinkError.

#include "Quandrel/core/net/HttpBodySink.h"
#include "Quandrel/core/net/HttpTransport.h"

namespace quandrel::testing {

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
    try {
        sink->write(response.body);
    } catch (...) {
        throw HttpBodySinkError(std::current_exception());
    }
    response.body.clear();
}

} // namespace quandrel::testing
