#pragma once

// Moving a local file or folder to the user's Trash, so that what the engine deletes can still be restored. The
// engine talks to the Trash through this interface; the platform's implementation is `systemTrash()`.

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace quandrel {

// A move to the Trash that failed; `what()` is the platform's own description.
class TrashError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Trash {
public:
    virtual ~Trash() = default;

    // Moves the item at `path` (a symbolic link itself, not its target) to the Trash. Throws TrashError when
    // the item is not moved, including when nothing exists at `path`.
    virtual void moveToTrash(const std::filesystem::path& path) = 0;
};

// The desktop's Trash of the current user.
std::shared_ptr<Trash> systemTrash();

} // namespace quandrel
