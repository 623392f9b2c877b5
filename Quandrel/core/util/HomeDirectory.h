#pragma once

#include <filesystem>

namespace quandrel {

// The user's home folder: HOME from the environment, else the account's password entry; empty when neither
// names one.
std::filesystem::path homeDirectory();

} // namespace quandrel
