#pragma once

#include <filesystem>

namespace quandrel {

// The user's home folder: HOME from the environment, else the account's password entry; empty when neither
// names one.
std::filesystem::path homeDirectory();

// ~/.quandrel, where the program keeps its state, log and lock; empty without a home folder.
std::filesystem::path stateFolder();

// Makes `folder` with its missing parents; the folder itself, when made here, only its owner may enter (0700), as
// what it holds is the user's alone. True when it is a folder afterwards.
bool createPrivateFolder(const std::filesystem::path& folder);

} // namespace quandrel
