/*
 * Wraps the number in generic_category, so a caught error's code compares with std::errc values.
 */
#include "Quandrel/core/util/FileError.h"

#include <system_error>

namespace quandrel {

void throwFileError(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

} // namespace quandrel
