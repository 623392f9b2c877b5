/*
 * Builds bucket keys from a folder and a relative name, and classifies keys and names by plain
 * text comparison. isSyncable builds the full key and hands it to isInternal, which looks at the
 * start, the end and the last component; folder goes the other way, from key to folder.
 */
#include "Quandrel/core/model/QuandrelPaths.h"

#include "Quandrel/core/util/Unicode.h"

namespace quandrel::QuandrelPaths {

std::string_view lastPathComponent(std::string_view key) {
    auto slash = key.rfind('/');
    return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

bool isKeyName(std::string_view name) {
    if (!Unicode::isValidUtf8(name)) {
        return false;
    }
    // Scanning single bytes works because the text is known to be valid UTF-8: bytes below 0x20
    // are then whole characters, and 0xEF can only start a three-byte one.
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            return false;
        }
        // U+FFFE and U+FFFF, the only other scalars that XML 1.0 leaves out (surrogates are no valid UTF-8).
        if (byte == 0xEF && i + 2 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(name[i + 2]) == 0xBE || static_cast<unsigned char>(name[i + 2]) == 0xBF)) {
            return false;
        }
    }
    return true;
}

std::string key(Folder folder, std::string_view relative) {
    std::string result(Folders::rawValue(folder));
    result += '/';
    result += relative;
    return result;
}

bool isInternal(std::string_view key) {
    auto last = lastPathComponent(key);
    return key.starts_with(".quandrel/") || key == ".quandrel" || last == ".keep" || last == ".DS_Store" ||
           key.ends_with('/') || key.ends_with(reasonSuffix);
}

bool isInternalName(std::string_view name) {
    // Only the first character of the whole name counts, so "a/.b" is not caught here.
    return name.starts_with('.') || name.ends_with(reasonSuffix);
}

bool isSyncable(Folder folder, std::string_view relative) {
    if (folder == Folder::quarantine || relative.ends_with(reasonSuffix)) {
        return false;
    }
    // An empty relative name gives "inbox/", which ends in a slash and is therefore refused.
    return !isInternal(key(folder, relative));
}

std::optional<Folder> folder(std::string_view key) {
    // "done" is the archive's old name; keys of it may still turn up until both sides are migrated.
    if (key == "done" || key.starts_with("done/")) {
        return Folder::archive;
    }
    for (Folder candidate : Folders::allCases) {
        auto raw = Folders::rawValue(candidate);
        // The name must be followed by the end or a slash: "inbox" and "inbox/a" match, "inbox2/a"
        // does not. Comparing sizes first keeps the index within the key.
        if (key.starts_with(raw) && (key.size() == raw.size() || key[raw.size()] == '/')) {
            return candidate;
        }
    }
    return std::nullopt;
}

} // namespace quandrel::QuandrelPaths
