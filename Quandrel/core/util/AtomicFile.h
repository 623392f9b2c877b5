#pragma once

// Whole-file reads and writes: the small files the program keeps (the log, the sync state) and the engine's
// staged copies.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quandrel {

// The whole contents of a regular file, or none when it is missing, not a regular file or cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) noexcept;

// The whole contents of the file at `path`, whatever its kind. Throws std::filesystem::filesystem_error with the
// system's own description when it cannot be opened ("Couldn't open the file") or read ("Couldn't read the file").
std::string readWholeFileOrThrow(const std::filesystem::path& path);

// Reads the open descriptor `fd` to its end, handing each piece to `consume`, retrying interrupted reads. Throws
// std::filesystem::filesystem_error naming `path` ("Couldn't read the file") when a read fails.
void readToEnd(int fd, const std::filesystem::path& path, const std::function<void(std::string_view)>& consume);

// Writes all of `data` to the open descriptor `fd`, retrying interrupted and short writes. Throws
// std::filesystem::filesystem_error naming `path` ("Couldn't write the file") when a write fails.
void writeToEnd(int fd, const std::filesystem::path& path, std::string_view data);

// Writes `contents` to a temporary file in the target's folder, flushes it to disk and renames it over the
// target, so that a reader sees either the old or the new file whole. False on any failure; the target is then
// left untouched and the temporary file removed.
bool writeFileAtomically(const std::filesystem::path& target, std::string_view contents) noexcept;

} // namespace quandrel
