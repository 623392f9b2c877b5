/*
 * Wraps the error that stopped a sync operation together with that operation, and derives a
 * display text and a file name from the two.
 */
#include "Quandrel/sync/transfer/SyncTransferError.h"

#include <type_traits>
#include <utility>

namespace quandrel {

// The base is initialised first, so messageOf() reads `underlying` before it is moved into the
// member.
SyncTransferError::SyncTransferError(SyncOp op, std::exception_ptr underlying)
    : std::runtime_error(messageOf(underlying)), m_op(std::move(op)), m_underlying(std::move(underlying)) {}

std::string SyncTransferError::fileName() const {
    return std::visit(
        [](const auto& value) -> std::string {
            using Case = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Case, SyncOp::ConfirmLocalDeletes>) {
                return value.names.empty() ? std::string("files") : value.names.front();
            } else {
                // Every other operation type must have a `relative` member, or this does not
                // compile.
                return value.relative;
            }
        },
        m_op.value);
}

std::string SyncTransferError::messageOf(const std::exception_ptr& error) {
    if (!error) {
        return "Unknown error.";
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "Unknown error.";
    }
}

} // namespace quandrel
