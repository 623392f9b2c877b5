/*
 * Ties each pairing failure to a fixed user-facing sentence, which also becomes the exception's
 * what() text.
 */
#include "Quandrel/core/pairing/PairingError.h"

namespace quandrel {

// The base is built before m_kind is set, so the text comes from the argument through a static
// function.
PairingError::PairingError(Kind kind) : std::runtime_error(message(kind)), m_kind(kind) {}

std::string PairingError::message(Kind kind) {
    switch (kind) {
    case Kind::invalidBlob:
        return "That pairing code didn\u2019t decrypt. Check it and try again.";
    case Kind::expired:
        return "That pairing code expired. Ask the bot for a new one.";
    case Kind::notFound:
        return "That pairing code was already used or isn\u2019t on the bot.";
    case Kind::badInput:
        return "Paste the full pairing link from your bot.";
    case Kind::noPairingRecord:
        return "That pairing link\u2019s host sent something that is no pairing record. Check the link and try again.";
    }
    // Reached only by a value that is no enumerator.
    return "Paste the full pairing link from your bot.";
}

} // namespace quandrel
