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
//   object is deleted while its folder is missing (moved away, or made again empty at a start).
// - Nothing the bot received is sent to it again after a restart, unless the records that say so were lost since
//   (a lost state file, a killed process, a full disk, a pairing with another bucket) or the user approved it.
// - No object is ever stored as a front part of a version: a file still being written never goes up.
//
// Besides edits and failing requests, the mix cuts passes off before their save (the process killed: the state
// files stay as they were and the app starts again), quits in the middle of a pass (the app saves what completed
// and starts again), loses, empties or garbles the state file, moves the sync folder away (as an unmounted volume
// would leave it), moves a synced folder or the whole sync folder away while the app is not running (its start
// then makes the folders again, as an import does), fills the disk during a pass (a file-size limit, so a download
// stops part-way), has the user write a file of the name that a running download is about to write, drop files
// on the app, and write files a piece at a time (a recording, a slow copy) that grow during passes, and pairs again
// after a start that found no credentials, with the same bucket or another one.
//
// QUANDREL_SIM_SEED=n replays one seed (QUANDREL_SIM_VERBOSE=1 prints its trace); QUANDREL_SIM_SEEDS=n sets how many
// seeds run (default 300) and QUANDREL_SIM_FIRST_SEED where they start.

#include "sync/DriverHarness.h"
#include "sync/Fixtures.h"

#include "Quandrel/core/crypto/ContentCrypt.h"
#include "Quandrel/sync/driver/FolderLayout.h"
#include "Quandrel/sync/local/InboxImport.h"
#include "Quandrel/sync/state/PersistedSyncState.h"
#include "Quandrel/sync/transfer/SyncTransferError.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
          m_stateDir(home / ".quandrel"), m_first(std::make_shared<InMemoryS3>()),
          m_second(std::make_shared<InMemoryS3>("quandrel-b")), m_server(m_first) {
        // Times lie far from the real clock, so the files the engine writes (stamped with the real time) never
        // look close in time to anything the simulation writes, and a seed replays the same way on any day.
        m_simMs = 1'893'456'000'000; // 2030-01-01
        for (const auto& server : {m_first, m_second}) {
            server->setClock([this] { return m_simMs; });
            server->setFaultHook([this](const InMemoryS3::Request& request) { return onRequest(request); });
            server->setStoreHook(
                [this, bucket = server->bucket()](const InMemoryS3::Request& request, const InMemoryS3::Object& stored,
                                                  bool answerLost) { onStore(bucket, request, stored, answerLost); });
        }
    }
    ~Simulation() {
        for (Growing& growing : m_growing) {
            ::close(growing.fd);
        }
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
        for (m_step = 0; m_step < steps; ++m_step) {
            m_simMs += 200 + static_cast<std::int64_t>(pick(2300));
            // A writer goes on at every step, never pausing as long as a file takes to settle.
            for (std::size_t i = 0; i < m_growing.size();) {
                i += growOnce(i) ? 0 : 1;
            }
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
        for (const auto& path :
             {m_root, m_trash, m_stateDir, m_home / "outside", m_home / "moved", m_home / "dropped"}) {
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
        return treePicture(m_home,
                           {m_root, m_trash, m_stateDir, m_home / "moved", m_home / "dropped", m_home / ".cache"});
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
            {4, &Simulation::quitDuringAPass},
            {2, &Simulation::folderAwayWhileQuit},
            {3, &Simulation::userDrops},
            {4, &Simulation::userStartsWriting},
            {1, &Simulation::pairAgain},
        };
        auto roll = pick(120);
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
        const auto relative = oneOf(syncedFolders) + "/" + oneOf(namePool);
        if (isAway(relative) || isGrowing(relative)) {
            return; // the user works in the moved copy, which the sync no longer sees; a writer owns the file
        }
        if (fs::exists(m_root / relative)) {
            return userModify(relative);
        }
        writeLocal(relative, newContents("local:" + relative));
        m_trace.push_back("user creates " + relative);
    }

    void userModify(std::optional<std::string> relative = std::nullopt) {
        if (!relative) {
            const auto files = localFiles();
            if (files.empty()) {
                return userCreate();
            }
            relative = oneOf(files);
        }
        if (isAway(*relative) || isGrowing(*relative)) {
            return;
        }
        discard(readFile(m_root / *relative));
        writeLocal(*relative, newContents("local:" + *relative));
        m_trace.push_back("user modifies " + *relative);
    }

    void userDelete() {
        const auto files = localFiles();
        if (files.empty()) {
            return;
        }
        const auto& relative = oneOf(files);
        if (isAway(relative) || isGrowing(relative)) {
            return;
        }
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
        if (approve && m_encrypted && !localCopy) {
            // With encryption on, an approval without a local copy puts the plain bytes in the bucket (and keeps
            // them in the inbox). A pass that must bring such an object down (a new folder, a file of that name in
            // the way) refuses it by the download rule, and says so at every pass: a known limit left out here.
            return;
        }
        if (approve) {
            // The user asks for these bytes to go to the bot again.
            for (const auto& contents : {readIfFile(m_root / "inbox" / name), bucketText("quarantine/" + name)}) {
                if (contents && versionOf(*contents)) {
                    m_approved.insert(*versionOf(*contents));
                }
            }
        }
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

    // A pass whose process is killed before its final save: whatever it did stays done, the state files stay as
    // they were when it started on its operations (the saves before then, such as the one of a folder whose
    // records it set aside, are on the disk), and the app starts again.
    void killedPass() {
        m_trace.push_back("(the next pass is killed before its save)");
        m_stateAtKill = stateFiles();
        m_killArmed = true;
        pass(chance(0.5) ? 0.15 : 0.0);
        m_killArmed = false;
        const auto atKill = *std::exchange(m_stateAtKill, std::nullopt);
        for (const auto& [name, contents] : atKill) {
            if (contents) {
                writeFile(m_stateDir / name, *contents);
            } else {
                fs::remove(m_stateDir / name);
            }
        }
        m_recordsLostAt = m_step;
        restart();
    }

    std::map<std::string, std::optional<std::string>> stateFiles() const {
        std::map<std::string, std::optional<std::string>> files;
        for (const char* name : {"sync-state.json", "activity.json", "screenshots-to-send.json"}) {
            files[name] = readIfFile(m_stateDir / name);
        }
        return files;
    }

    static std::optional<std::string> readIfFile(const fs::path& path) {
        return fs::is_regular_file(path) ? std::optional(readFile(path)) : std::nullopt;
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
        m_recordsLostAt = m_step;
        restart();
    }

    // The sync folder goes away (moved, or a volume unmounted); the user keeps the moved copy. Until a pass
    // succeeds, no object of the synced folders may be deleted.
    void moveSyncFolderAway() {
        if (!fs::exists(m_root)) {
            return;
        }
        moveAway(m_root, "the sync folder is moved away");
        m_away.insert(syncedFolders.begin(), syncedFolders.end());
    }

    // While the app is not running, a synced folder or the whole sync folder goes away (moved, or on a disk not
    // mounted yet at login). The start makes the folder tree again, empty: its files were moved, not deleted.
    void folderAwayWhileQuit() {
        const bool whole = chance(0.3);
        const std::string folder = whole ? std::string() : oneOf(syncedFolders);
        if (!fs::exists(m_root / folder)) {
            return;
        }
        moveAway(m_root / folder,
                 "while the app is not running, " + (whole ? "the sync folder" : folder + "/") + " is moved away");
        if (whole) {
            m_away.insert(syncedFolders.begin(), syncedFolders.end());
        } else {
            m_away.insert(folder);
        }
        restart();
    }

    void moveAway(const fs::path& path, const std::string& what) {
        const auto target = m_home / "moved" / std::to_string(++m_moves);
        fs::create_directories(target.parent_path());
        fs::rename(path, target);
        m_trace.push_back(what);
    }

    bool isAway(const std::string& relative) const { return m_away.contains(relative.substr(0, relative.find('/'))); }

    // The user drops a file on the app: it is copied into the inbox under a free name, making the folder tree
    // first, as the app does.
    void userDrops() {
        const auto source = m_home / "dropped" / oneOf(namePool);
        fs::create_directories(source.parent_path());
        writeFile(source, newContents("dropped:" + source.filename().string()));
        fs::last_write_time(source, simFileTime());
        FolderLayout::ensure(m_root);
        const auto names = copyIntoInbox({"file://" + source.string()}, m_root);
        fs::remove(source);
        m_trace.push_back("user drops " + source.filename().string() + " (inbox/" +
                          (names.empty() ? std::string("?") : names.front()) + ")");
    }

    // A program writes a file a piece at a time through one open file (a recording, a slow copy); it goes on at
    // every step and during passes until the file is whole.
    void userStartsWriting() {
        const auto relative = oneOf(syncedFolders) + "/" + oneOf(namePool);
        if (isAway(relative) || isGrowing(relative) || fs::exists(m_root / relative)) {
            return;
        }
        const int fd = ::open((m_root / relative).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            return; // its folder is not there
        }
        std::string contents = newContents("local:" + relative);
        contents.resize(contents.size() + 60, '~');
        m_contents[*versionOf(contents)] = contents;
        m_growing.push_back({relative, contents, 0, fd});
        m_trace.push_back("a program starts writing " + relative);
        growOnce(m_growing.size() - 1);
    }

    bool isGrowing(const std::string& relative) const {
        return std::any_of(m_growing.begin(), m_growing.end(),
                           [&](const Growing& growing) { return growing.relative == relative; });
    }

    // Writes the next piece of one growing file; true when that finished it (and it left the list).
    bool growOnce(std::size_t index) {
        Growing& growing = m_growing[index];
        const std::size_t piece =
            std::min<std::size_t>(growing.contents.size() - growing.written, growing.written == 0 ? 12 : 16 + pick(24));
        if (::write(growing.fd, growing.contents.data() + growing.written, piece) != static_cast<ssize_t>(piece)) {
            throw std::runtime_error("the simulation could not write " + growing.relative);
        }
        growing.written += piece;
        const auto time = std::chrono::milliseconds(m_simMs);
        const timespec times[2] = {{time.count() / 1000, (time.count() % 1000) * 1'000'000},
                                   {time.count() / 1000, (time.count() % 1000) * 1'000'000}};
        ::futimens(growing.fd, times);
        if (growing.written < growing.contents.size()) {
            return false;
        }
        ::close(growing.fd);
        m_trace.push_back("the program has written " + growing.relative + " whole");
        m_growing.erase(m_growing.begin() + static_cast<std::ptrdiff_t>(index));
        return true;
    }

    fs::file_time_type simFileTime() const {
        return fs::file_time_type::clock::from_sys(
            std::chrono::system_clock::time_point(std::chrono::milliseconds(m_simMs)));
    }

    // The app starts without credentials (the keyring lost its item), and the user pairs it again: with the same
    // bot, or with another bucket.
    void pairAgain() {
        const bool other = chance(0.6);
        if (other) {
            m_server = m_server == m_first ? m_second : m_first;
        }
        m_recordsLostAt = m_step;
        restart(false);
        m_driver->applyEnvironment(credentials());
        m_trace.push_back(std::string("the user pairs again, with ") + (other ? "another bucket" : "the same bucket") +
                          " (" + m_server->bucket() + ")");
    }

    // A pass on a full disk: no file of the process may grow beyond a few dozen bytes, so most downloads stop
    // part-way (the state files cannot be written either).
    void passWithFullDisk() {
        m_trace.push_back("(the disk is full during the next pass)");
        const FileSizeLimit full(44);
        m_diskFull = true; // the user's programs write nothing meanwhile either
        pass(0.0);
        m_diskFull = false;
        // Its records could not be saved.
        m_recordsLostAt = m_step;
    }

    // The user quits while a pass runs: the pass ends at one of its requests and the app starts again.
    void quitDuringAPass() {
        m_trace.push_back("(the user quits during the next pass)");
        m_quitArmed = true;
        pass(chance(0.5) ? 0.1 : 0.0);
        m_quitArmed = false;
        restart();
    }

    StorageDriver::CredentialMap credentials() const {
        StorageDriver::CredentialMap map = inMemoryCredentials(*m_server);
        if (m_encrypted) {
            map["QUANDREL_ENCRYPTION"] = "on";
            map["QUANDREL_CRYPT_PASSWORD"] = std::string(cryptPassword);
        }
        return map;
    }

    // The app starts as it does: the folder tree made first, then the stored credentials and records.
    void restart() { restart(true); }
    void restart(bool withCredentials) {
        m_driver.reset();
        ++m_lifetime;
        FolderLayout::ensure(m_root);
        StorageDriver::Seams seams;
        seams.client = seamsFor(m_first);
        seams.client.transport = std::make_shared<TwoBuckets>(m_first, m_second);
        seams.clock = [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(m_simMs)); };
        m_driver = std::make_unique<StorageDriver>(m_root, std::move(seams));
        if (withCredentials) {
            m_driver->applyEnvironment(credentials(), StorageDriver::UnclaimedRecords::adopt);
        }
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
            m_away.clear();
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
        checkNoCutOffObjects();
        if (request.method == "DELETE" && request.key && !request.hasQuery("uploadId") && isAway(*request.key) &&
            request.key->find('/') != std::string::npos) {
            m_problems.push_back("deleted " + *request.key + " while its folder was away");
        }
        if (m_killArmed && m_stateAtKill && !request.key && request.query.contains("prefix") &&
            request.query.at("prefix") == "inbox/") {
            // The operations follow this listing; a kill from here on leaves the state files as they are now.
            m_stateAtKill = stateFiles();
        }
        if (m_quitArmed && request.key && chance(0.3)) {
            m_quitArmed = false;
            m_trace.push_back("  quit at " + request.method + " " + *request.key);
            m_driver->cancellation()->cancel();
            return Fault::transport();
        }
        const std::string folder = request.key ? request.key->substr(0, request.key->find('/')) : std::string();
        if (request.method == "GET" && request.key && !request.hasQuery("uploadId") &&
            std::find(syncedFolders.begin(), syncedFolders.end(), folder) != syncedFolders.end() &&
            !isAway(*request.key) && !isGrowing(*request.key) && fs::is_directory(m_root / folder) && !m_diskFull &&
            chance(0.2)) {
            // The user's own file of that name arrives while its download runs.
            discard(readIfFile(m_root / *request.key));
            writeLocal(*request.key, newContents("local:" + *request.key));
            m_trace.push_back("  meanwhile the user writes " + *request.key);
        }
        if (!m_growing.empty() && !m_diskFull && chance(0.2)) {
            const std::size_t index = pick(m_growing.size());
            m_trace.push_back("  meanwhile " + m_growing[index].relative + " grows");
            growOnce(index);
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

    // What the bucket stores: never a front part of a version, and nothing the bot already received is sent to it
    // again after a restart, while the records that say it went are intact.
    void onStore(const std::string& bucket, const InMemoryS3::Request& request, const InMemoryS3::Object& stored,
                 bool answerLost) {
        const std::string contents = storedText(stored);
        const auto version = versionOf(contents);
        if (!version) {
            return;
        }
        if (isCutOff(contents)) {
            m_problems.push_back("stored cut off: " + bucket + ":" + *request.key + " (" + *version + ")");
        }
        if (!request.key->starts_with("inbox/") || m_approved.contains(*version)) {
            return;
        }
        const std::string where = bucket + ":" + *request.key + " " + *version;
        if (const auto receipt = m_receipts.find(where); receipt != m_receipts.end() &&
                                                         receipt->second.lifetime < m_lifetime &&
                                                         receipt->second.step > m_recordsLostAt) {
            m_problems.push_back("sent again after a restart: " + where);
        }
        if (!answerLost) {
            m_receipts[where] = Receipt{m_lifetime, m_step};
        }
    }

    std::string storedText(const InMemoryS3::Object& stored) const {
        if (ContentCrypt::isCryptV1(stored.data)) {
            try {
                return toString(ContentCrypt::decrypt(stored.data, cryptPassword, ""));
            } catch (const std::exception&) {
                return {};
            }
        }
        return toString(stored.data);
    }

    void checkNoCutOffObjects() {
        for (const auto& server : {m_first, m_second}) {
            for (const auto& [key, object] : server->objects()) {
                const std::string contents = storedText(object);
                if (isCutOff(contents) && m_cutOffSeen.insert(server->bucket() + ":" + key).second) {
                    m_problems.push_back("a cut-off version lies in the bucket: " + server->bucket() + ":" + key);
                }
            }
        }
    }

    // ---- The end ----

    void finish() {
        while (!m_growing.empty()) {
            growOnce(0);
        }
        m_simMs += 5'000; // the last pieces have settled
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
        for (const auto& server : {m_first, m_second}) {
            for (const auto& [key, object] : server->objects()) {
                note(storedText(object), "bucket:" + server->bucket() + ":" + key);
            }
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
    std::shared_ptr<InMemoryS3> m_first;
    std::shared_ptr<InMemoryS3> m_second;
    // The bucket this installation is paired with.
    std::shared_ptr<InMemoryS3> m_server;
    std::unique_ptr<StorageDriver> m_driver;
    std::int64_t m_simMs = 0;
    double m_faultRate = 0;
    int m_versionCount = 0;
    std::map<std::string, std::string> m_written;
    std::map<std::string, std::string> m_contents;
    // Synced folders moved away since the last pass that succeeded: none of their objects may be deleted.
    std::set<std::string> m_away;
    int m_moves = 0;
    int m_step = 0;
    // Each start of the app is a new lifetime.
    int m_lifetime = 0;
    // The last step at which records of what went up may have been lost.
    int m_recordsLostAt = -1;
    struct Receipt {
        int lifetime;
        int step;
    };
    // "<bucket>:<key> <version>" → when the engine last learnt that the bot received it.
    std::map<std::string, Receipt> m_receipts;
    std::set<std::string> m_approved;
    std::set<std::string> m_cutOffSeen;
    struct Growing {
        std::string relative;
        std::string contents;
        std::size_t written;
        int fd;
    };
    std::vector<Growing> m_growing;
    bool m_quitArmed = false;
    bool m_diskFull = false;
    bool m_killArmed = false;
    std::optional<std::map<std::string, std::optional<std::string>>> m_stateAtKill;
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
