#pragma once

// Owns a GLib error report and frees it with g_error_free.

#include <glib.h>

#include <memory>

namespace quandrel {

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};

using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

} // namespace quandrel
