#include "Quandrel/sync/desktop/GioTrash.h"

#include "Quandrel/sync/desktop/GErrorPtr.h"
#include "Quandrel/sync/desktop/GObjectPtr.h"

#include <gio/gio.h>

#include <memory>
#include <string>
#include <system_error>

namespace quandrel {

void GioTrash::moveToTrash(const std::filesystem::path& path) {
    // GIO refuses to use the home trash when its parent folder is missing, which is the case on a fresh
    // account that has never had anything in ~/.local/share.
    std::error_code ignored;
    std::filesystem::create_directories(g_get_user_data_dir(), ignored);

    GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    GError* rawError = nullptr;
    if (g_file_trash(file.get(), nullptr, &rawError)) {
        return;
    }
    GErrorPtr error(rawError);
    throw TrashError(error ? std::string(error->message) : "Could not move " + path.string() + " to the Trash.");
}

std::shared_ptr<Trash> systemTrash() {
    return std::make_shared<GioTrash>();
}

} // namespace quandrel
