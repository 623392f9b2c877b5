#pragma once

// One planned step of a sync pass. Only the planner makes them; the storage driver runs them in list order.

#include "Quandrel/core/model/Folder.h"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quandrel {

struct SyncOp {
    struct Upload {
        Folder folder;
        std::string relative;
        bool operator==(const Upload&) const = default;
    };
    struct Download {
        Folder folder;
        std::string relative;
        bool operator==(const Download&) const = default;
    };
    // Only ever carried out in the outbox.
    struct DeleteLocal {
        Folder folder;
        std::string relative;
        bool operator==(const DeleteLocal&) const = default;
    };
    struct DeleteRemote {
        Folder folder;
        std::string relative;
        bool operator==(const DeleteRemote&) const = default;
    };
    struct MoveLocal {
        Folder from;
        Folder to;
        std::string relative;
        bool operator==(const MoveLocal&) const = default;
    };
    // Both sides changed and differ; the driver keeps the local file as a conflict copy.
    struct Conflict {
        Folder folder;
        std::string relative;
        bool operator==(const Conflict&) const = default;
    };
    // Outbox deletions held back for the user. Names are "outbox/<relative>"; count is their number.
    struct ConfirmLocalDeletes {
        std::int64_t count = 0;
        std::vector<std::string> names;
        bool operator==(const ConfirmLocalDeletes&) const = default;
    };

    using Case = std::variant<Upload, Download, DeleteLocal, DeleteRemote, MoveLocal, Conflict, ConfirmLocalDeletes>;

    Case value;

    static SyncOp upload(Folder folder, std::string relative) { return {Upload{folder, std::move(relative)}}; }
    static SyncOp download(Folder folder, std::string relative) { return {Download{folder, std::move(relative)}}; }
    static SyncOp deleteLocal(Folder folder, std::string relative) {
        return {DeleteLocal{folder, std::move(relative)}};
    }
    static SyncOp deleteRemote(Folder folder, std::string relative) {
        return {DeleteRemote{folder, std::move(relative)}};
    }
    static SyncOp moveLocal(Folder from, Folder to, std::string relative) {
        return {MoveLocal{from, to, std::move(relative)}};
    }
    static SyncOp conflict(Folder folder, std::string relative) { return {Conflict{folder, std::move(relative)}}; }
    static SyncOp confirmLocalDeletes(std::vector<std::string> names) {
        auto count = static_cast<std::int64_t>(names.size());
        return {ConfirmLocalDeletes{count, std::move(names)}};
    }

    template <typename T> bool is() const { return std::holds_alternative<T>(value); }
    template <typename T> const T* as() const { return std::get_if<T>(&value); }

    // Same case and equal payloads (names compared as exact text, confirmation names in order).
    bool operator==(const SyncOp&) const = default;
};

} // namespace quandrel
