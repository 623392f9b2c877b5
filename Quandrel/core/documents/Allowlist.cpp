/*
 * Turns the allowlist document into an Allowlist and back, and answers whether a device, an email
 * sender or a file name is listed. decode() parses the text and hands the JSON to fromJson(),
 * which passes one strict reader down to the helpers for devices and senders, so failures in the
 * elements are reported the same way as those in the document. The three checks read only the
 * lists, and an empty list matches nothing.
 */
#include "Quandrel/core/documents/Allowlist.h"

#include "Quandrel/core/util/RawValueTable.h"
#include "Quandrel/core/util/StrictJson.h"
#include "Quandrel/core/util/Unicode.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace quandrel {

namespace {

// Both directions of the conversion go through this one table, so a new kind needs a row here
// before it can be read or written.
constexpr RawValueTable<DeviceKind, 3> deviceKinds{{{
    {DeviceKind::macApp, "mac-app"},
    {DeviceKind::botHelper, "bot-helper"},
    {DeviceKind::setupCli, "setup-cli"},
}}};

using Reader = StrictJson<AllowlistDecodeError>;

AllowedDevice readDevice(const Reader& read, const nlohmann::json& value) {
    read.object(value, "an element of \"allowedDevices\"");
    const std::string kindText = read.string(value, "kind");
    const auto kind = DeviceKinds::fromRaw(kindText);
    // An unknown kind refuses the whole document instead of dropping one device; the dereference
    // below relies on fail() not returning.
    if (!kind) {
        read.fail("unknown device kind \"" + kindText + "\"");
    }
    return {read.string(value, "id"), read.string(value, "label"), *kind, read.string(value, "createdAt")};
}

AllowedEmailSender readSender(const Reader& read, const nlohmann::json& value) {
    read.object(value, "an element of \"allowedEmailSenders\"");
    return {read.optionalString(value, "email"), read.optionalString(value, "domain"),
            read.optionalString(value, "label")};
}

// The last component's type from its last dot, lower-cased; none for no dot or a dot name such as ".env".
std::optional<std::string> fileType(std::string_view name) {
    // Only the part after the last slash counts, so a dot in a folder name is not taken for a
    // type: "inbox/v1.2/Report.PDF" gives ".pdf", "a.tar.gz" gives ".gz" and "inbox/v1.2/notes"
    // gives none.
    const auto slash = name.rfind('/');
    const std::string_view component = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const auto dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    return Unicode::toLower(component.substr(dot));
}

} // namespace

std::string_view DeviceKinds::rawValue(DeviceKind kind) {
    return deviceKinds.rawValue(kind);
}

std::optional<DeviceKind> DeviceKinds::fromRaw(std::string_view raw) {
    return deviceKinds.fromRaw(raw);
}

bool Allowlist::allowsDevice(std::string_view deviceId) const {
    return std::ranges::any_of(allowedDevices, [&](const AllowedDevice& device) { return device.id == deviceId; });
}

bool Allowlist::allowsEmailSender(std::string_view sender) const {
    const std::string lowered = Unicode::toLower(sender);
    // The last non-empty piece between "@"s; a sender without "@" is its own domain.
    std::string_view domain;
    std::string_view rest = lowered;
    while (!rest.empty()) {
        const auto at = rest.find('@');
        const std::string_view piece = rest.substr(0, at);
        if (!piece.empty()) {
            domain = piece;
        }
        rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
    }
    // Listed values are compared as written, so they have to be stored in lower case to match. An
    // entry with neither address nor domain matches no sender.
    return std::ranges::any_of(allowedEmailSenders, [&](const AllowedEmailSender& entry) {
        return (entry.email && *entry.email == lowered) || (entry.domain && *entry.domain == domain);
    });
}

bool Allowlist::allowsExtension(std::string_view name) const {
    // Tested before the type is worked out, since a name without a type would otherwise be refused
    // even when everything is accepted.
    if (std::ranges::find(allowedExtensions, "*") != allowedExtensions.end()) {
        return true;
    }
    const auto type = fileType(name);
    return type && std::ranges::find(allowedExtensions, *type) != allowedExtensions.end();
}

Allowlist Allowlist::decode(std::string_view document) {
    return fromJson(Reader("allowlist").parse(document));
}

Allowlist Allowlist::fromJson(const nlohmann::json& json) {
    const Reader read("allowlist");
    read.object(json, "the document");
    Allowlist allowlist;
    allowlist.version = read.int64(json, "version");
    for (const auto& device : read.array(json, "allowedDevices")) {
        allowlist.allowedDevices.push_back(readDevice(read, device));
    }
    for (const auto& sender : read.array(json, "allowedEmailSenders")) {
        allowlist.allowedEmailSenders.push_back(readSender(read, sender));
    }
    for (const auto& extension : read.array(json, "allowedExtensions")) {
        if (!extension.is_string()) {
            read.fail("an element of \"allowedExtensions\" is not a text");
        }
        allowlist.allowedExtensions.push_back(extension.get<std::string>());
    }
    allowlist.maxSizeBytes = read.int64(json, "maxSizeBytes");
    allowlist.encryption = read.boolean(json, "encryption");
    return allowlist;
}

nlohmann::json Allowlist::toJson() const {
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& device : allowedDevices) {
        devices.push_back({{"id", device.id},
                           {"label", device.label},
                           {"kind", DeviceKinds::rawValue(device.kind)},
                           {"createdAt", device.createdAt}});
    }
    nlohmann::json senders = nlohmann::json::array();
    for (const auto& sender : allowedEmailSenders) {
        nlohmann::json entry = nlohmann::json::object();
        // The pointers spare a copy of each optional; the first star reaches the optional, the
        // second its text. An absent member is left out, not written as null.
        for (const auto& [key, value] :
             {std::pair{"email", &sender.email}, {"domain", &sender.domain}, {"label", &sender.label}}) {
            if (*value) {
                entry[key] = **value;
            }
        }
        senders.push_back(std::move(entry));
    }
    return {{"version", version},
            {"allowedDevices", std::move(devices)},
            {"allowedEmailSenders", std::move(senders)},
            {"allowedExtensions", allowedExtensions},
            {"maxSizeBytes", maxSizeBytes},
            {"encryption", encryption}};
}

} // namespace quandrel
