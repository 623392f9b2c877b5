#pragma once

// Owns one reference to a GObject (a GFile, a SecretService …) and drops it with g_object_unref.

#include <glib-object.h>

#include <memory>

namespace quandrel {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

} // namespace quandrel
