#pragma once

// The few words of the user texts that name a desktop thing each desktop calls by its own name: this machine, the
// file manager, the secret store, the capture permission and the notation of shortcuts. They live here alone, so
// that the texts around them stay as they are and a macOS build keeps its own words. Stored and sent values never
// come from here: the device label "This Mac", preference keys, Carbon codes and the texts that the error-copy
// rules match keep their form.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace quandrel::DesktopWords {

#if defined(__APPLE__)
inline constexpr std::string_view thisComputer = "this Mac";
inline constexpr std::string_view thisComputerCapital = "This Mac";
inline constexpr std::string_view fileManagerSidebar = "Finder’s sidebar";
inline constexpr std::string_view secretStore = "the Keychain";
// The capture permission: the footer's sentence and the hint for a refused capture.
inline constexpr std::string_view screenRecordingNeeded = "Needs Screen Recording permission.";
inline constexpr std::string_view screenRecordingHint =
    "Allow Screen Recording for Quandrel in System Settings → Privacy & Security";
// A shortcut's modifiers, each written before the key, in this order.
inline constexpr std::string_view control = "⌃";
inline constexpr std::string_view option = "⌥";
inline constexpr std::string_view shift = "⇧";
inline constexpr std::string_view command = "⌘";
#else
inline constexpr std::string_view thisComputer = "this computer";
inline constexpr std::string_view thisComputerCapital = "This computer";
inline constexpr std::string_view fileManagerSidebar = "your file manager’s sidebar";
inline constexpr std::string_view secretStore = "the keyring";
// X11 grants every client the screen: there is no capture permission to mention.
inline constexpr std::string_view screenRecordingNeeded{};
inline constexpr std::string_view screenRecordingHint{};
// The desktop's own notation, as its menus write Ctrl+Q; Command is the Super key here.
inline constexpr std::string_view control = "Ctrl+";
inline constexpr std::string_view option = "Alt+";
inline constexpr std::string_view shift = "Shift+";
inline constexpr std::string_view command = "Super+";
#endif

// A shortcut as shown: its modifiers in the order above, then the key's name.
inline std::string shortcut(bool withControl, bool withOption, bool withShift, bool withCommand, std::string_view key) {
    std::string text;
    for (const auto& [held, word] : {std::pair{withControl, control}, std::pair{withOption, option},
                                     std::pair{withShift, shift}, std::pair{withCommand, command}}) {
        if (held) {
            text += word;
        }
    }
    return text += key;
}

} // namespace quandrel::DesktopWords
