#pragma once

// The files in ~/.quandrel that keep the program's state between runs. They never fail their caller: a file that
// is missing or unreadable reads as none, and a write that fails leaves the earlier file whole.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quandrel::StateFiles {

// ~/.quandrel, or empty when no home folder is known.
std::filesystem::path folder();

// Writes the file `name` whole; false, after saying so in the program log, when it could not be written.
bool save(std::string_view name, const std::string& contents);

// The file's contents; none when it is missing or unreadable, or no home folder is known.
std::optional<std::string> read(std::string_view name);

// The file read back with `decode`; an empty document when it is missing or does not decode.
template <typename Document, typename Decode> Document readDocument(std::string_view name, Decode decode) {
    const auto contents = read(name);
    if (!contents) {
        return {};
    }
    return decode(*contents).value_or(Document{});
}

} // namespace quandrel::StateFiles
