#pragma once

#include "Quandrel/core/model/SyncOp.h"

#include <exception>
#include <stdexcept>
#include <string>

namespace quandrel {

// Ends a sync pass when one of its operations fails. Its text is the underlying error's, unchanged.
class SyncTransferError : public std::runtime_error {
public:
    SyncTransferError(SyncOp op, std::exception_ptr underlying);

    const SyncOp& op() const noexcept { return m_op; }
    const std::exception_ptr& underlying() const noexcept { return m_underlying; }

    // The relative name the failed operation carries; for a Trash confirmation request its first name, or
    // "files" when it has none.
    std::string fileName() const;

    // The text of any error: what() of a standard exception, a fixed text otherwise.
    static std::string messageOf(const std::exception_ptr& error);

private:
    SyncOp m_op;
    std::exception_ptr m_underlying;
};

} // namespace quandrel
