#pragma once

// The program's plain-text log, ~/.quandrel/quandrel.log (~ is the HOME of the process environment): the full text
// of every error the menu summarises, and the lines writers add for support. Bounded: each append keeps only the
// last 80,000 user-perceived characters of the old contents.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace quandrel {

// ~/.quandrel/quandrel.log; empty when no home directory is known.
std::filesystem::path logFilePath();

// Adds `text` (the caller supplies its own line feed) after the tail of the old contents and replaces the file
// atomically. Appends from all threads are serialised. Never fails: a file that cannot be written stays as it was.
void appendToLogFile(std::string_view text) noexcept;

// Appends "[<iso8601 time>] <text>" and a line break.
void appendLogLine(std::chrono::system_clock::time_point time, std::string_view text) noexcept;

// The whole log, or "No log yet." when it is missing, unreadable or not valid UTF-8.
std::string readLogFile() noexcept;

} // namespace quandrel
