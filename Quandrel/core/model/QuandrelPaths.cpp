#include "Quandrel/core/model/QuandrelPaths.h"

namespace quandrel::QuandrelPaths {

namespace {

constexpr std::string_view kReasonSuffix = ".reason.json";

std::string_view lastComponent(std::string_view key) {
    auto slash = key.rfind('/');
    return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

} // namespace

std::string key(Folder folder, std::string_view relative) {
    std::string result(Folders::rawValue(folder));
    result += '/';
    result += relative;
    return result;
}

bool isInternal(std::string_view key) {
    auto last = lastComponent(key);
    return key.starts_with(".quandrel/") || key == ".quandrel" || last == ".keep" || last == ".DS_Store" ||
           key.ends_with('/') || key.ends_with(kReasonSuffix);
}

bool isSyncable(Folder folder, std::string_view relative) {
    if (folder == Folder::quarantine || relative.ends_with(kReasonSuffix)) {
        return false;
    }
    return !isInternal(key(folder, relative));
}

std::optional<Folder> folder(std::string_view key) {
    // "done" is the archive's old name; keys of it may still turn up until both sides are migrated.
    if (key == "done" || key.starts_with("done/")) {
        return Folder::archive;
    }
    for (Folder candidate : Folders::allCases) {
        auto raw = Folders::rawValue(candidate);
        if (key.starts_with(raw) && (key.size() == raw.size() || key[raw.size()] == '/')) {
            return candidate;
        }
    }
    return std::nullopt;
}

} // namespace quandrel::QuandrelPaths
