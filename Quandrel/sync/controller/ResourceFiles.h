#pragma once

// Where the application's resource files lie: ../share/quandrel beside the executable once installed (so an
// install under ~/.local or /usr works without configuration), else the source tree's Quandrel/resources, so
// that a program or test run from the build tree finds them too. The Debian package's program looks in the installed
// place only.

#include <filesystem>
#include <string_view>

namespace quandrel {

std::filesystem::path resourceFile(std::string_view name);
// Where an installation puts the resource, whether or not it is there.
std::filesystem::path installedResourceFile(std::string_view name);

} // namespace quandrel
