#pragma once

// The version of this build, as `quandrel --version` prints it and the Debian package carries it: the project's
// version, followed in a package by the commit it was built from. Made from BuildVersion.cpp.in, so that a new
// version builds that one file again.

namespace quandrel {

extern const char* const buildVersion;

} // namespace quandrel
