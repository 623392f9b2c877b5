/*
 * Reads and writes one string attribute of a folder through GIO's blocking calls. GIO's error
 * details are dropped, so a caller sees none or false without the cause.
 */
#include "Quandrel/app/desktop/GioFolderIconStore.h"

#include "Quandrel/sync/desktop/GObjectPtr.h"

#include <gio/gio.h>

#include <memory>

namespace quandrel {

std::optional<std::string> GioFolderIconStore::customIcon(const std::filesystem::path& folder)
{
    GObjectPtr<GFile> file(g_file_new_for_path(folder.c_str()));
    GError* error = nullptr;
    GObjectPtr<GFileInfo> info(g_file_query_info(file.get(), attribute, G_FILE_QUERY_INFO_NONE, nullptr, &error));
    if (!info) {
        g_clear_error(&error);
        return std::nullopt;
    }
    const char* value = g_file_info_get_attribute_string(info.get(), attribute);
    // An attribute set to an empty text counts as no icon, like an absent one.
    if (!value || !*value)
        return std::nullopt;
    // The text belongs to info, so it is copied out while info still holds it.
    return std::string(value);
}

bool GioFolderIconStore::setCustomIcon(const std::filesystem::path& folder, const std::string& iconUri)
{
    GObjectPtr<GFile> file(g_file_new_for_path(folder.c_str()));
    GError* error = nullptr;
    const gboolean done = g_file_set_attribute_string(file.get(), attribute, iconUri.c_str(), G_FILE_QUERY_INFO_NONE,
                                                      nullptr, &error);
    g_clear_error(&error);
    return done;
}

} // namespace quandrel
