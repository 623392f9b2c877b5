#pragma once

// Folders for per-user private temporary files (screen captures, decrypted approvals).

#include <filesystem>
#include <string_view>

namespace quandrel {

// The folder `name` under $XDG_RUNTIME_DIR when that is set, else under the temporary directory, created with
// mode 0700 when missing. The shared temporary directory is open to every account of the machine, so an existing
// folder is used only when it is a real folder (not a link) owned by this user; its mode is then narrowed to 0700
// when it is wider. Throws std::filesystem::filesystem_error when the folder cannot be made or is refused.
std::filesystem::path privateTemporaryFolder(std::string_view name);

} // namespace quandrel
