/*
 * GoogleTest finds these PrintTo overloads by argument-dependent lookup, so they sit in the
 * namespace of the types they print and must be visible wherever an assertion compares those
 * types. The SyncOp overload visits the variant inside the operation and writes one line in the
 * style of a call. Header-only and inline, they can be included by several test files.
 */
#pragma once

// Readable gtest output for the sync vocabulary, so a failing plan shows its operations by name.

#include "Quandrel/core/model/FileStamp.h"
#include "Quandrel/core/model/Folder.h"
#include "Quandrel/core/model/SyncOp.h"

#include <ostream>
#include <type_traits>
#include <variant>

namespace quandrel {

inline void PrintTo(Folder folder, std::ostream* out) {
    *out << Folders::rawValue(folder);
}

inline void PrintTo(const FileStamp& stamp, std::ostream* out) {
    *out << "{size " << stamp.size << ", mtimeMs " << stamp.mtimeMs << ", etag "
         << (stamp.etag ? '"' + *stamp.etag + '"' : "none") << ", hash "
         << (stamp.contentHash ? '"' + *stamp.contentHash + '"' : "none") << "}";
}

inline void PrintTo(const SyncOp& op, std::ostream* out) {
    // The generic lambda is compiled once per alternative; if constexpr drops the branches whose
    // members that alternative lacks, such as from in one that has only folder.
    std::visit(
        [out](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, SyncOp::MoveLocal>) {
                *out << "moveLocal(" << Folders::rawValue(c.from) << " -> " << Folders::rawValue(c.to) << ", \""
                     << c.relative << "\")";
            } else if constexpr (std::is_same_v<T, SyncOp::ConfirmLocalDeletes>) {
                *out << "confirmLocalDeletes(" << c.count << ",";
                for (const auto& name : c.names) {
                    *out << " \"" << name << '"';
                }
                *out << ")";
            } else {
                // An alternative not named here prints as "conflict", including one added later
                // that has folder and relative.
                const char* kind = std::is_same_v<T, SyncOp::Upload>         ? "upload"
                                   : std::is_same_v<T, SyncOp::Download>     ? "download"
                                   : std::is_same_v<T, SyncOp::DeleteLocal>  ? "deleteLocal"
                                   : std::is_same_v<T, SyncOp::DeleteRemote> ? "deleteRemote"
                                                                             : "conflict";
                *out << kind << "(" << Folders::rawValue(c.folder) << ", \"" << c.relative << "\")";
            }
        },
        op.value);
}

} // namespace quandrel
