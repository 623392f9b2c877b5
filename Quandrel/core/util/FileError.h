#pragma once

// The error of a failed file operation, thrown as std::filesystem throws its own: what was being done, the path,
// and the system's description of the error number.

#include <cerrno>
#include <filesystem>

namespace quandrel {

// Throws std::filesystem::filesystem_error with `what`, `path` and the error number `error` (errno by default).
[[noreturn]] void throwFileError(const char* what, const std::filesystem::path& path, int error = errno);

} // namespace quandrel
