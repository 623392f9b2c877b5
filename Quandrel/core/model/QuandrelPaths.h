#pragma once

// Rules over bucket keys: which objects are internal, which names a pass may plan for, and which folder a key
// belongs to. Stateless; every comparison is exact and case-sensitive.

#include "Quandrel/core/model/Folder.h"

#include <optional>
#include <string>
#include <string_view>

namespace quandrel::QuandrelPaths {

// The suffix of a quarantined object's reason document: "quarantine/<name>.reason.json".
inline constexpr std::string_view reasonSuffix = ".reason.json";

// The text after the last "/" of a key; the whole key when it has none, "" when it ends in "/".
std::string_view lastPathComponent(std::string_view key);

// A name that an object key can carry through every listing: valid UTF-8 holding only characters that XML 1.0
// allows. A listing without key encoding (the bot's, say) cannot show any other, and fails on the whole page.
bool isKeyName(std::string_view name);

// "<raw value>/<relative>": the bucket object's key and the file's snapshot key.
std::string key(Folder folder, std::string_view relative);

// True for objects that no pass or rule may treat as a user's file: the ".quandrel" configuration area,
// ".keep" and ".DS_Store" markers, folder placeholders ending in "/" and quarantine reason documents.
bool isInternal(std::string_view key);

// Names of files and objects that never take part in a pass: every name beginning with "." (".keep", ".DS_Store")
// and every quarantine reason document ("….reason.json").
bool isInternalName(std::string_view name);

// The planner's name filter. The quarantine is never syncable; dot names are not filtered here.
bool isSyncable(Folder folder, std::string_view relative);

// The folder that a key belongs to; legacy "done" keys belong to the archive.
std::optional<Folder> folder(std::string_view key);

} // namespace quandrel::QuandrelPaths
