// Deterministic sync simulation: a seeded random mix of the user's local edits, the bot's and the worker's bucket
// edits, app restarts and sync passes whose requests fail at random points, ended by clean passes. Then:
//
// - Nothing lost. Every file version that anyone wrote (each has unique contents) is still somewhere: a file
//   under the sync folder (at its path or as a conflict copy), in the Trash, or in the bucket (quarantine
//   included). A version may be gone only when its own side replaced or deleted it while it lay there: the user
//   editing or deleting the local file that held it, the bot or the worker rewriting or deleting the object that
//   held it, the user deleting or approving a review item, or the legacy done/ move replacing an archive object.
//   Whatever else the engine removes it must have been told to remove by one of them.
// - Converged: within five clean passes (confirming any Trash request), a timer interval apart, a pass plans
//   nothing and holds nothing back, also after a restart that reloads the saved state.
// - Nothing outside the sync folder, ~/.quandrel and the Trash changed.
// - No conflict copy holds the same bytes as the file it was made beside, no file is a cut-off version, and no
//   object is deleted while the sync folder is missing.
//
// Besides edits and failing requests, the mix cuts passes off before their save (the process killed: the state
// files stay as they were and the app starts again), loses, empties or garbles the state file, moves the sync
// folder away (as an unmounted volume would leave it), and fills the disk during a pass (a file-size limit, so a
// download stops part-way).
//
// QUANDREL_SIM_SEED=n replays one seed (QUANDREL_SIM_VERBOSE=1 prints its trace); QUANDREL_SIM_SEEDS=n sets how many
// seeds run (default 300) and QUANDREL_SIM_FIRST_SEED where they start.

#include "DriverHarness.h"
#include "Fixtures.h"

#include "Quandrel/core/crypto/ContentCrypt.h"
#include "Quandrel/sync/PersistedSyncState.h"
#include "Quandrel/sync/SyncTransferError.h"

#include <gtest/gtest.h>


#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quandrel::testing {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> namePool{"a.txt", "b.txt", "c.pdf", "D.md", "e"};
const std::vector<std::string> syncedFolders{"inbox", "outbox", "archive"};
constexpr std::string_view cryptPassword = "simulation passphrase";

std::optional<std::uint64_t> envNumber(const char* name) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
        return std::stoull(value);
    }
    return std::nullopt;
}

// "v00012|" begins every version's contents; anything else (markers, reason documents) is no version.
std::optional<std::string> versionOf(const std::string& contents) {
    const auto bar = contents.find('|');
    if (contents.starts_with('v') && bar != std::string::npos && bar <= 8) {
        return contents.substr(0, bar);
    }
    return std::nullopt;
}

// Where each version lies now: "local:inbox/a.txt", "trash:a.txt.2", "bucket:quarantine/a.txt".
using Sightings = std::map<std::string, std::vector<std::string>>;

class Simulation {
public:
    Simulation(std::uint64_t seed, const fs::path& home)
        : m_seed(seed), m_rng(seed), m_home(home), m_root(home / "Quandrel"), m_trash(home / ".local/share/Trash"),
          m_stateDir(home / ".quandrel"), m_server(std::make_shared<InMemoryS3>()) {
        // Times lie far from the real clock, so the files the engine writes (stamped with the real time) never
        // look close in time to anything the simulation writes, and a seed replays the same way on any day.
        m_simMs = 1'893'456'000'000; // 2030-01-01
        m_server->setClock([this] { return m_simMs; });
        m_server->setFaultHook([this](const InMemoryS3::Request& request) { return onRequest(request); });
    }

    // Runs the whole seed; returns the problems found (empty when the seed passes).
    std::vector<std::string> run() {
        resetHome();
        const auto outsideBefore = outsidePicture();
        // A quarter of the seeds keep the bucket encrypted.
        m_encrypted = chance(0.25);
        restart();
        if (m_encrypted) {
            m_trace.push_back("(encryption on)");
        }

        const int steps = 12 + static_cast<int>(pick(28));
        for (int step = 0; step < steps; ++step) {
            m_simMs += 200 + static_cast<std::int64_t>(pick(2300));
            randomAction();
        }
        finish();
        check(outsideBefore);
        return m_problems;
    }

    const std::vector<std::string>& trace() const { return m_trace; }

private:
    // ---- Randomness ----

    std::uint64_t pick(std::uint64_t bound) {
        return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(m_rng);
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(m_rng); }
    template <typename T> const T& oneOf(const std::vector<T>& items) { return items[pick(items.size())]; }

    // ---- The world ----

    void resetHome() {
        for (const auto& path : {m_root, m_trash, m_stateDir, m_home / "outside", m_home / "moved"}) {
            fs::remove_all(path);
        }
        fs::create_directories(m_root);
        for (const auto& folder : syncedFolders) {
            fs::create_directories(m_root / folder);
            writeFile(m_root / folder / ".keep");
        }
        fs::create_directories(m_trash / "files");
        fs::create_directories(m_trash / "info");
        fs::create_directories(m_stateDir);
        // Neighbours that a pass must never touch.
        writeFile(m_home / "outside/inbox/a.txt", "outside");
        writeFile(m_home / "outside/archive/b.txt", "outside");
    }

    std::map<std::string, std::string> outsidePicture() const {
        // ~/.cache belongs to the desktop's libraries: GIO's modules behind the Trash make it on first use.
        return treePicture(m_home, {m_root, m_trash, m_stateDir, m_home / "moved", m_home / ".cache"});
    }

    std::string newContents(const std::string& where) {
        char id[16];
        std::snprintf(id, sizeof id, "v%05d", ++m_versionCount);
        std::string contents = std::string(id) + "|" + where + "|";
        // A few sizes only, so that equal sizes (which the planner's cheaper comparisons rely on) happen often.
        static const std::vector<std::size_t> sizes{40, 40, 48, 64};
        contents.resize(std::max(contents.size(), oneOf(sizes)), '.');
        m_written[id] = where;
        m_contents[id] = contents;
        return contents;
    }

    // The side that held a version replaced or removed it there: it may be gone from now on.
    void discard(const std::optional<std::string>& contents) {
        if (contents) {
            if (const auto version = versionOf(*contents)) {
                m_discarded.insert(*version);
            }
        }
    }

    // What the bot stores: encrypted when encryption is on, as the engine then expects of every object.
    Bytes bucketBody(const std::string& contents) const {
        if (!m_encrypted) {
            return toBytes(contents);
        }
        return ContentCrypt::encrypt(asBytes(contents), cryptPassword, "");
    }

    std::optional<std::string> bucketText(const std::string& key) const {
        const auto object = m_server->object(key);
        if (!object) {
            return std::nullopt;
        }
        if (ContentCrypt::isCryptV1(object->data)) {
            return toString(ContentCrypt::decrypt(object->data, cryptPassword, ""));
        }
        return toString(object->data);
    }

    std::vector<std::string> localFiles() const {
        std::vector<std::string> files;
        for (const auto& folder : syncedFolders) {
            for (const auto& name : namesIn(m_root / folder)) {
                if (!name.starts_with('.') && fs::is_regular_file(m_root / folder / name)) {
                    files.push_back(folder + "/" + name);
                }
            }
        }
        return files;
    }

    std::vector<std::string> remoteKeys(const std::string& prefix) const {
        std::vector<std::string> keys;
        for (const auto& key : m_server->keys(prefix)) {
            if (!key.ends_with(".reason.json")) {
                keys.push_back(key);
            }
        }
        return keys;
    }

    void writeLocal(const std::string& relative, const std::string& contents) {
        const auto path = m_root / relative;
        writeFile(path, contents);
        // Every edit gets its own modification time, as edits seconds apart would.
        fs::last_write_time(path, fs::file_time_type::clock::from_sys(
                                      std::chrono::system_clock::time_point(std::chrono::milliseconds(m_simMs))));
    }

    // ---- Actions ----

    void randomAction() {
        // Weights out of 100; the rest of the roll runs a pass, most of them with failures.
        static const std::vector<std::pair<std::uint64_t, void (Simulation::*)()>> actions{
            {12, &Simulation::userCreate},
            {8, &Simulation::userModifyAny},
            {6, &Simulation::userDelete},
            {12, &Simulation::botPut},
            {6, &Simulation::botDelete},
            {5, &Simulation::botArchive},
            {7, &Simulation::workerQuarantine},
            {2, &Simulation::botLegacyDone},
            {3, &Simulation::restart},
            {6, &Simulation::userReviews},
            {3, &Simulation::killedPass},
            {2, &Simulation::loseStateFile},
            {1, &Simulation::moveSyncFolderAway},
            {3, &Simulation::passWithFullDisk},
        };
        auto roll = pick(100);
        for (const auto& [weight, action] : actions) {
            if (roll < weight) {
                return (this->*action)();
            }
            roll -= weight;
        }
        pass(chance(0.6) ? oneOf(std::vector<double>{0.05, 0.15, 0.3}) : 0.0);
    }

    void userModifyAny() { userModify(); }

    void userCreate() {
        if (m_folderMissing) {
            return; // the user works in the moved copy, which the sync no longer sees
        }
        const auto relative = oneOf(syncedFolders) + "/" + oneOf(namePool);
        if (fs::exists(m_root / relative)) {
            return userModify(relative);
        }
        writeLocal(relative, newContents("local:" + relative));
        m_trace.push_back("user creates " + relative);
    }

    void userModify(std::optional<std::string> relative = std::nullopt) {
        if (m_folderMissing) {
            return; // the user works in the moved copy, which the sync no longer sees
        }
        if (!relative) {
            const auto files = localFiles();
            if (files.empty()) {
                return userCreate();
            }
            relative = oneOf(files);
        }
        discard(readFile(m_root / *relative));
        writeLocal(*relative, newContents("local:" + *relative));
        m_trace.push_back("user modifies " + *relative);
    }

    void userDelete() {
        if (m_folderMissing) {
            return; // the user works in the moved copy, which the sync no longer sees
        }
        const auto files = localFiles();
        if (files.empty()) {
            return;
        }
        const auto& relative = oneOf(files);
        discard(readFile(m_root / relative));
        fs::remove(m_root / relative);
        m_trace.push_back("user deletes " + relative);
    }

    void botPut() {
        // Mostly results, sometimes files for the inbox from elsewhere or archive items.
        const auto roll = pick(10);
        const std::string folder = roll < 6 ? "outbox" : roll < 8 ? "inbox" : "archive";
        const auto key = folder + "/" + oneOf(namePool);
        discard(bucketText(key));
        m_server->putObject(key, bucketBody(newContents("bucket:" + key)));
        m_trace.push_back("bot writes " + key);
    }

    void botDelete() {
        const auto roll = pick(10);
        const std::string prefix = roll < 7 ? "outbox/" : roll < 9 ? "inbox/" : "archive/";
        const auto keys = remoteKeys(prefix);
        if (keys.empty()) {
            return;
        }
        const auto& key = oneOf(keys);
        discard(bucketText(key));
        m_server->deleteObject(key);
        m_trace.push_back("bot deletes " + key);
    }

    void botArchive() {
        const auto keys = remoteKeys("inbox/");
        if (keys.empty()) {
            return;
        }
        const auto& key = oneOf(keys);
        const auto target = "archive/" + key.substr(6);
        discard(bucketText(target));
        m_server->renameObject(key, target);
        m_trace.push_back("bot archives " + key);
    }

    void workerQuarantine() {
        const auto keys = remoteKeys("inbox/");
        if (keys.empty()) {
            return;
        }
        const auto& key = oneOf(keys);
        const auto name = key.substr(6);
        discard(bucketText("quarantine/" + name));
        m_server->renameObject(key, "quarantine/" + name);
        if (chance(0.8)) {
            m_server->putObject("quarantine/" + name + ".reason.json",
                                R"({"code":"content_check","message":"Held for a closer look."})");
        }
        m_trace.push_back("worker quarantines " + key);
    }

    void botLegacyDone() {
        const auto key = "done/" + std::string(chance(0.5) ? "sub/" : "") + oneOf(namePool);
        discard(bucketText(key));
        m_server->putObject(key, bucketBody(newContents("bucket:" + key)));
        m_trace.push_back("an old bot writes " + key);
    }

    // Approve (send again) or delete one item held for review; both run a pass of their own.
    void userReviews() {
        std::vector<std::string> names = m_driver->heldInboxNames();
        for (const auto& item : m_driver->lastQuarantineItems()) {
            names.push_back(item.name);
        }
        if (names.empty()) {
            return;
        }
        const auto name = oneOf(names);
        const bool approve = chance(0.5);
        const bool localCopy = fs::exists(m_root / "inbox" / name);
        if (!approve || localCopy) {
            discard(bucketText("quarantine/" + name));
        }
        m_trace.push_back(std::string(approve ? "user approves " : "user deletes the review item ") + name);
        try {
            if (approve) {
                m_driver->approveHeld(name);
            } else {
                m_driver->reviewDelete(name);
            }
        } catch (const std::exception& error) {
            m_trace.push_back(std::string("  failed: ") + error.what());
        }
    }

    // A pass whose process is killed before it saves: whatever it did stays done, the state files stay as they
    // were before it, and the app starts again. A pass that finds the sync folder missing saves the state without
    // that folder's records before it makes the folder again; the kill comes after that save, which it cannot undo.
    void killedPass() {
        std::map<std::string, std::optional<std::string>> saved;
        for (const char* name : {"sync-state.json", "activity.json"}) {
            saved[name] = fs::exists(m_stateDir / name) ? std::optional(readFile(m_stateDir / name)) : std::nullopt;
        }
        // What the pass saves when it finds the sync folder missing with records of its files: the driver's
        // records without those.
        std::optional<PersistedSyncState> savedEarly;
        if (!fs::exists(m_root)) {
            PersistedSyncState state{m_driver->snapshot(), m_driver->heldLocal(), m_driver->recordsPairing(), {}};
            const auto erased = std::erase_if(state.files, [](const auto& entry) {
                return std::any_of(syncedFolders.begin(), syncedFolders.end(),
                                   [&](const std::string& folder) { return entry.first.starts_with(folder + "/"); });
            });
            if (erased > 0) {
                savedEarly = std::move(state);
            }
        }
        m_trace.push_back("(the next pass is killed before its save)");
        pass(chance(0.5) ? 0.15 : 0.0);
        if (savedEarly && fs::exists(m_root)) {
            saved["sync-state.json"] = savedEarly->encode();
        }
        for (const auto& [name, contents] : saved) {
            if (contents) {
                writeFile(m_stateDir / name, *contents);
            } else {
                fs::remove(m_stateDir / name);
            }
        }
        restart();
    }

    void loseStateFile() {
        const auto state = m_stateDir / "sync-state.json";
        const auto roll = pick(3);
        if (roll == 0 || !fs::exists(state)) {
            fs::remove(state);
            m_trace.push_back("the state file is lost");
        } else if (roll == 1) {
            const std::string contents = readFile(state);
            writeFile(state, contents.substr(0, pick(contents.size())));
            m_trace.push_back("the state file is cut off");
        } else {
            writeFile(state, std::string(16, '\0'));
            m_trace.push_back("the state file is garbled");
        }
        restart();
    }

    // The sync folder goes away (moved, or a volume unmounted); the user keeps the moved copy. Until a pass
    // succeeds, no object of the synced folders may be deleted.
    void moveSyncFolderAway() {
        if (!fs::exists(m_root)) {
            return;
        }
        const auto target = m_home / "moved" / std::to_string(++m_moves);
        fs::create_directories(target.parent_path());
        fs::rename(m_root, target);
        m_folderMissing = true;
        m_trace.push_back("the sync folder is moved away");
    }

    // A pass on a full disk: no file of the process may grow beyond a few dozen bytes, so most downloads stop
    // part-way (the state files cannot be written either).
    void passWithFullDisk() {
        m_trace.push_back("(the disk is full during the next pass)");
        const FileSizeLimit full(44);
        pass(0.0);
    }

    void restart() {
        m_driver.reset();
        StorageDriver::CredentialMap encryption;
        if (m_encrypted) {
            encryption = {{"QUANDREL_ENCRYPTION", "on"}, {"QUANDREL_CRYPT_PASSWORD", std::string(cryptPassword)}};
        }
        m_driver = makeDriver(
            m_root, m_server,
            [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(m_simMs)); }, encryption);
        m_trace.push_back("app starts");
    }

    // One pass; each request fails with probability `faultRate`. Returns the number of planned operations, or
    // none when the pass failed.
    std::optional<std::int64_t> pass(double faultRate) {
        m_faultRate = faultRate;
        std::int64_t planned = -1;
        std::optional<std::int64_t> result;
        std::string outcome;
        const auto conflictsBefore = conflictCopies();
        try {
            m_driver->sync([&](std::int64_t count) { planned = count; });
            result = planned;
            outcome = "ok, " + std::to_string(planned) + " operations";
            m_folderMissing = false;
        } catch (const SyncTransferError& error) {
            outcome = "failed at operation on " + error.fileName() + ": " + error.what();
        } catch (const std::exception& error) {
            outcome = std::string("failed: ") + error.what();
        }
        m_faultRate = 0;
        std::ostringstream line;
        line << "pass (fault rate " << faultRate << "): " << outcome;
        m_trace.push_back(line.str());
        for (const auto& copy : conflictCopies()) {
            const auto original = copy.substr(0, copy.rfind(".conflict-"));
            const std::string contents = readFile(m_root / copy);
            if (!conflictsBefore.contains(copy) && fs::exists(m_root / original) &&
                contents == readFile(m_root / original)) {
                m_problems.push_back(std::string(isCutOff(contents) ? "conflict copy of a cut-off download: "
                                                                    : "conflict copy of identical content: ") +
                                     copy);
            }
        }
        if (!m_driver->pendingTrash().empty()) {
            answerTrashRequest(chance(0.5));
        }
        return result;
    }

    void answerTrashRequest(bool confirm) {
        std::string names;
        for (const auto& name : m_driver->pendingTrash()) {
            names += " " + name;
        }
        if (confirm) {
            m_driver->confirmPendingTrash();
        } else {
            m_driver->pendingTrash().clear();
        }
        m_trace.push_back(std::string(confirm ? "user moves to Trash:" : "user keeps:") + names);
    }

    std::set<std::string> conflictCopies() const {
        std::set<std::string> copies;
        for (const auto& folder : syncedFolders) {
            for (const auto& name : namesIn(m_root / folder)) {
                if (name.find(".conflict-") != std::string::npos) {
                    copies.insert(folder + "/" + name);
                }
            }
        }
        return copies;
    }

    std::optional<InMemoryS3::Fault> onRequest(const InMemoryS3::Request& request) {
        using Fault = InMemoryS3::Fault;
        if (m_folderMissing && request.method == "DELETE" && request.key && !request.hasQuery("uploadId")) {
            for (const auto& folder : syncedFolders) {
                if (request.key->starts_with(folder + "/")) {
                    m_problems.push_back("deleted " + *request.key + " while the sync folder was missing");
                }
            }
        }
        std::optional<Fault> fault;
        if (m_faultRate > 0 && chance(m_faultRate)) {
            static const std::vector<Fault> faults{Fault::withStatus(503), Fault::withStatus(500, Fault::When::after),
                                                   Fault::transport(), Fault::transport(Fault::When::after),
                                                   Fault::withStatus(403)};
            fault = oneOf(faults);
        }
        const auto copySource = std::find_if(request.headers.begin(), request.headers.end(), [](const auto& header) {
            return headerNamesEqual(header.first, "x-amz-copy-source");
        });
        if (copySource != request.headers.end() && request.key) {
            // Moving a legacy done/ object replaces the archive object of that name, as the engine is told to.
            discard(bucketText(*request.key));
        }
        if (request.key) {
            std::string line = "  " + request.method + " " + *request.key;
            if (copySource != request.headers.end()) {
                line += " (copy)";
            }
            if (fault) {
                line += fault->kind == Fault::Kind::status ? " -> " + std::to_string(fault->status) : " -> lost";
                line += fault->when == Fault::When::after ? " after acting" : "";
            }
            m_trace.push_back(line);
        } else if (fault) {
            m_trace.push_back("  list " + request.query.at("prefix") + " -> fault");
        }
        return fault;
    }

    // ---- The end ----

    void finish() {
        m_trace.push_back("-- clean passes");
        bool quiet = false;
        for (int attempt = 0; attempt < 5 && !quiet; ++attempt) {
            // Passes a timer interval apart, so that outbox removals held back while more might follow are done.
            m_simMs += StorageDriver::removalGatheringInterval.count();
            const auto planned = pass(0);
            if (!m_driver->pendingTrash().empty()) {
                answerTrashRequest(true);
            }
            quiet = planned && *planned == 0 && m_driver->heldBackRemovals().empty();
        }
        if (!quiet) {
            m_problems.push_back("no quiet pass after five clean passes");
        }
        restart();
        const auto planned = pass(0);
        if (!planned || *planned != 0) {
            m_problems.push_back("after a restart the pass is not quiet: " + m_trace.back());
        }
    }

    Sightings sightings() const {
        Sightings seen;
        const auto note = [&](const std::string& contents, const std::string& where) {
            if (const auto version = versionOf(contents)) {
                seen[*version].push_back(where);
            }
        };
        for (const auto& base : {m_root, m_trash / "files", m_home / "moved"}) {
            std::error_code error;
            for (fs::recursive_directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
                if (it->is_regular_file()) {
                    const std::string where = base == m_root             ? "local:"
                                              : base == m_home / "moved" ? "moved:"
                                                                         : "trash:";
                    note(readFile(it->path()), where + fs::relative(it->path(), base).string());
                }
            }
        }
        for (const auto& key : m_server->keys()) {
            note(bucketText(key).value_or(""), "bucket:" + key);
        }
        return seen;
    }

    // Part of a version only: a write that stopped part-way.
    bool isCutOff(const std::string& contents) const {
        const auto version = versionOf(contents);
        return version && m_contents.contains(*version) && m_contents.at(*version) != contents;
    }

    void check(const std::map<std::string, std::string>& outsideBefore) {
        const auto seen = sightings();
        for (const auto& relative : localFiles()) {
            const std::string contents = readFile(m_root / relative);
            const auto version = versionOf(contents);
            if (isCutOff(contents)) {
                // A write that stopped part-way, left under the file's name.
                m_problems.push_back("cut-off file " + relative + " (" + *version + ")");
            }
        }
        for (const auto& [version, origin] : m_written) {
            if (seen.contains(version) || m_discarded.contains(version)) {
                continue;
            }
            m_problems.push_back("lost " + version + ", written at " + origin);
        }
        const auto outsideAfter = outsidePicture();
        if (outsideAfter != outsideBefore) {
            for (const auto& [path, entry] : outsideAfter) {
                const auto before = outsideBefore.find(path);
                if (before == outsideBefore.end() || before->second != entry) {
                    m_problems.push_back("outside the sync folder, changed or new: " + path);
                }
            }
            for (const auto& [path, entry] : outsideBefore) {
                if (!outsideAfter.contains(path)) {
                    m_problems.push_back("outside the sync folder, removed: " + path);
                }
            }
        }
        // Every synced object has its local file, and every local outbox and archive file its object.
        for (const auto& folder : syncedFolders) {
            for (const auto& key : remoteKeys(folder + "/")) {
                if (key.find('/', folder.size() + 1) == std::string::npos && !fs::exists(m_root / key)) {
                    m_problems.push_back("not downloaded: " + key);
                }
            }
        }
        for (const auto& relative : localFiles()) {
            if (!relative.starts_with("inbox/") && !m_server->contains(relative)) {
                m_problems.push_back("not uploaded: " + relative);
            }
        }
        if (!m_server->keys("done/").empty()) {
            m_problems.push_back("legacy objects left in done/");
        }
    }

    std::uint64_t m_seed;
    std::mt19937_64 m_rng;
    fs::path m_home;
    fs::path m_root;
    fs::path m_trash;
    fs::path m_stateDir;
    std::shared_ptr<InMemoryS3> m_server;
    std::unique_ptr<StorageDriver> m_driver;
    std::int64_t m_simMs = 0;
    double m_faultRate = 0;
    int m_versionCount = 0;
    std::map<std::string, std::string> m_written;
    std::map<std::string, std::string> m_contents;
    bool m_folderMissing = false;
    int m_moves = 0;
    std::set<std::string> m_discarded;
    bool m_encrypted = false;
    std::vector<std::string> m_trace;
    std::vector<std::string> m_problems;
};

std::string describe(std::uint64_t seed, const Simulation& simulation, const std::vector<std::string>& problems) {
    std::ostringstream text;
    text << "seed " << seed << " (replay with QUANDREL_SIM_SEED=" << seed << ")\n";
    for (const auto& problem : problems) {
        text << "  problem: " << problem << "\n";
    }
    for (const auto& line : simulation.trace()) {
        text << "    " << line << "\n";
    }
    return text.str();
}

TEST(SyncSimulation, RandomEditsAndFailuresLoseNothingAndConverge) {
    const fs::path home = std::getenv("HOME");
    // A write beyond the file-size limit fails with EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    std::vector<std::uint64_t> seeds;
    if (const auto one = envNumber("QUANDREL_SIM_SEED")) {
        seeds.push_back(*one);
    } else {
        const auto first = envNumber("QUANDREL_SIM_FIRST_SEED").value_or(1);
        const auto count = envNumber("QUANDREL_SIM_SEEDS").value_or(300);
        for (std::uint64_t seed = first; seed < first + count; ++seed) {
            seeds.push_back(seed);
        }
    }
    int failures = 0;
    for (const auto seed : seeds) {
        Simulation simulation(seed, home);
        const auto problems = simulation.run();
        if (seeds.size() == 1 && std::getenv("QUANDREL_SIM_VERBOSE") != nullptr) {
            std::printf("%s", describe(seed, simulation, problems).c_str());
        }
        if (!problems.empty()) {
            ADD_FAILURE() << describe(seed, simulation, problems);
            // Enough to go on; the rest would mostly repeat the same fault.
            if (++failures == 5) {
                break;
            }
        }
    }
}

} // namespace
} // namespace quandrel::testing
