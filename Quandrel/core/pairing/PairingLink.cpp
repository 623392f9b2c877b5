/*
 * Joins the host, once isValidHost accepts it, and the percent-encoded id into the address to
 * fetch.
 */
#include "Quandrel/core/pairing/PairingLink.h"

#include "Quandrel/core/pairing/PairingUrl.h"

namespace quandrel {

std::optional<std::string> PairingLink::fetchURL() const {
    if (!PairingUrl::isValidHost(host)) {
        return std::nullopt;
    }
    return "https://" + host + "/pair?id=" + PairingUrl::encodeQueryValue(id);
}

} // namespace quandrel
