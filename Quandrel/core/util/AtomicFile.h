#pragma once

// Whole-file reads and writes for the small files the program keeps: the log and the sync state.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quandrel {

// The whole contents of a regular file, or none when it is missing, not a regular file or cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) noexcept;

// Writes `contents` to a temporary file in the target's folder, flushes it to disk and renames it over the
// target, so that a reader sees either the old or the new file whole. False on any failure; the target is then
// left untouched and the temporary file removed.
bool writeFileAtomically(const std::filesystem::path& target, std::string_view contents) noexcept;

} // namespace quandrel
