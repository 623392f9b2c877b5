#pragma once

#include "Quandrel/core/model/Folder.h"

namespace quandrel::UploadPolicy {

// Inbox and outbox uploads are signed so the storage side can tell who sent them; the archive is the user's
// own record and the quarantine is never uploaded to by a pass.
constexpr bool isSigned(Folder folder) {
    return folder == Folder::inbox || folder == Folder::outbox;
}

} // namespace quandrel::UploadPolicy
