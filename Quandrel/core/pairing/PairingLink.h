#pragma once

// A pairing link or token as the bot shows it: the bot's host, the record's id and the one-time code.

#include <optional>
#include <string>

namespace quandrel {

struct PairingLink {
    std::string host;
    std::string id;
    std::string code;

    // "https://<host>/pair?id=<id>". None when the host cannot stand alone in an https authority (empty, or
    // holding characters such as ":", "/", "@" or "?" that would change which address is fetched). The code
    // never appears in it.
    std::optional<std::string> fetchURL() const;

    bool operator==(const PairingLink&) const = default;
};

} // namespace quandrel
