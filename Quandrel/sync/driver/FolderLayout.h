#pragma once

// The folder tree that a sync pass expects under the sync root: inbox/, outbox/ and archive/, each with an
// empty ".keep" so that the folder also exists in the bucket, and archive/screenshots/.

#include <filesystem>

namespace quandrel::FolderLayout {

// Migrates a legacy done/ folder, then creates whatever of the tree is missing. Reports nothing: a tree that
// cannot be made shows up later as a failing pass or import.
void ensure(const std::filesystem::path& root);

} // namespace quandrel::FolderLayout
