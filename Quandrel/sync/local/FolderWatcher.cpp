#include "Quandrel/sync/local/FolderWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quandrel {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// File-level changes and the folder moves and deletions that keep the watch list current. Reads and opens
// are not changes.
// How often a root that went away is looked for again.
constexpr int kRootRetryMs = 500;

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

struct WatchedFolder {
    fs::path path;
    dev_t device = 0;
    ino_t inode = 0;
};

std::optional<std::pair<dev_t, ino_t>> identity(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    return std::pair{info.st_dev, info.st_ino};
}

} // namespace

struct FolderWatcher::State {
    fs::path folder;
    std::function<void()> onChange;
    std::shared_ptr<OwnChanges> ownChanges;
    Clock::duration debounce{};
    Clock::duration latency{};
    int inotifyFd = -1; // the event source; -1 when it could not be made
    int wakeFd = -1;

    std::mutex mutex;
    std::thread thread;
    bool started = false;
    bool stopRequested = false;
    bool changeRequested = false;
    // A change that OwnChanges::settle read from the queue on another thread, for the loop to report.
    bool drainedChange = false;
    int rootWatch = -1;
    // The root was watched once: when it goes away (removed, moved, unmounted), it is looked for again until it
    // is back, and then watched with its whole tree.
    bool rootWasWatched = false;
    std::unordered_map<int, WatchedFolder> watches; // by watch descriptor

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (inotifyFd >= 0) {
            ::close(inotifyFd);
        }
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
    }

    void wake() const {
        if (wakeFd >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
        }
    }

    // Watches `top` and every folder below it. Symbolic links are not followed, so a link to a folder cannot
    // make the walk loop. A folder watched already keeps its descriptor, and its path is brought up to date,
    // which is what a folder renamed inside the tree needs. Called with `mutex` held.
    void watchTree(const fs::path& top) {
        std::vector<fs::path> pending{top};
        while (!pending.empty()) {
            fs::path dir = std::move(pending.back());
            pending.pop_back();
            const auto id = identity(dir);
            if (!id) {
                continue;
            }
            const int wd = ::inotify_add_watch(inotifyFd, dir.c_str(), kWatchMask);
            if (wd < 0) {
                continue; // gone meanwhile, unreadable, or out of watches: nothing better to do
            }
            if (dir == folder) {
                rootWatch = wd;
                rootWasWatched = true;
            }
            std::error_code error;
            for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
                std::error_code typeError;
                if (it->is_directory(typeError) && !it->is_symlink(typeError)) {
                    pending.push_back(it->path());
                }
            }
            watches.insert_or_assign(wd, WatchedFolder{std::move(dir), id->first, id->second});
        }
    }

    // Drops the watches of folders that no longer sit at their recorded path: moved out of the tree. Called
    // with `mutex` held.
    void pruneMovedAway() {
        for (auto it = watches.begin(); it != watches.end();) {
            const auto id = identity(it->second.path);
            if (it->first != rootWatch && (!id || *id != std::pair{it->second.device, it->second.inode})) {
                ::inotify_rm_watch(inotifyFd, it->first);
                it = watches.erase(it);
            } else {
                ++it;
            }
        }
    }

    // The root left its path (moved away): every watch is of the tree that left with it. Called with `mutex`
    // held.
    void dropMovedRoot() {
        const auto root = watches.find(rootWatch);
        const auto id = identity(folder);
        if (root != watches.end() && id && *id == std::pair{root->second.device, root->second.inode}) {
            return; // still in place
        }
        for (const auto& [wd, watched] : watches) {
            ::inotify_rm_watch(inotifyFd, wd);
        }
        watches.clear();
        rootWatch = -1;
    }

    // Watches the root again once it is back; true when it is. Called with `mutex` held.
    bool rewatchRoot() {
        if (!started || stopRequested || !rootWasWatched || rootWatch >= 0) {
            return false;
        }
        watchTree(folder);
        return rootWatch >= 0;
    }

    // Whether an event on `name` inside the watched folder `dir` can matter to a pass.
    bool reportable(const fs::path& dir, const char* name) const {
        if (name[0] == '.') {
            return false;
        }
        return !ownChanges || !ownChanges->isExpected(dir / name);
    }

    // Reads every queued event; returns whether any of them is a change.
    bool drainEvents() {
        alignas(inotify_event) char buffer[16 * 1024];
        bool changed = false;
        std::lock_guard lock(mutex);
        if (inotifyFd < 0) {
            return false;
        }
        for (;;) {
            const ssize_t length = ::read(inotifyFd, buffer, sizeof buffer);
            if (length <= 0) {
                break; // EAGAIN: drained
            }
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & IN_IGNORED) {
                    watches.erase(event->wd);
                    if (event->wd == rootWatch) {
                        rootWatch = -1; // the root itself was removed or unmounted
                        changed = true;
                    }
                    continue;
                }
                if (event->mask & IN_Q_OVERFLOW) {
                    // Events were lost, new folders among them perhaps: walk the whole tree again.
                    changed = true;
                    watchTree(folder);
                    pruneMovedAway();
                    continue;
                }
                const auto watched = watches.find(event->wd);
                if (watched == watches.end()) {
                    changed = true;
                    continue;
                }
                // Events of the watched folder itself carry no name.
                if (event->len == 0 || reportable(watched->second.path, event->name)) {
                    changed = true;
                }
                if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) && event->len > 0) {
                    // Files may already be inside; they are covered by this change, later ones by the new watch.
                    watchTree(watched->second.path / event->name);
                } else if ((event->mask & IN_MOVE_SELF) && event->wd != rootWatch) {
                    pruneMovedAway();
                } else if (event->mask & IN_MOVE_SELF) {
                    dropMovedRoot();
                }
            }
        }
        return changed;
    }

    void run() {
        // Never due: no gathering of raw events, no pending report.
        constexpr Clock::time_point never = Clock::time_point::max();
        Clock::time_point batchDue = never;    // end of the gathering of raw events
        Clock::time_point debounceDue = never; // the pending report
        for (;;) {
            int timeoutMs = -1;
            if (batchDue != never || debounceDue != never) {
                const Clock::time_point due = std::min(batchDue, debounceDue);
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
                timeoutMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count()));
            }
            {
                std::lock_guard lock(mutex);
                if (started && rootWasWatched && rootWatch < 0) {
                    timeoutMs = timeoutMs < 0 ? kRootRetryMs : std::min(timeoutMs, kRootRetryMs);
                }
            }
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
            const int ready = ::poll(fds, inotifyFd >= 0 ? 2 : 1, timeoutMs);
            if (ready < 0 && errno != EINTR) {
                return;
            }
            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t read = ::read(wakeFd, &count, sizeof count);
            }
            bool rootBack = false;
            {
                std::lock_guard lock(mutex);
                if (stopRequested) {
                    return;
                }
                if (std::exchange(changeRequested, false)) {
                    debounceDue = Clock::now() + debounce;
                }
                rootBack = rewatchRoot();
                // A root watched again counts as a change: whatever happened while it was away went unseen.
                rootBack = std::exchange(drainedChange, false) || rootBack;
            }
            bool gathered = rootBack;
            if (inotifyFd >= 0 && (fds[1].revents & POLLIN) && drainEvents()) {
                gathered = true;
            }
            if (gathered && batchDue == never) {
                batchDue = Clock::now() + latency;
            }
            const Clock::time_point now = Clock::now();
            if (batchDue != never && now >= batchDue) {
                batchDue = never;
                debounceDue = now + debounce;
            }
            if (debounceDue != never && now >= debounceDue) {
                debounceDue = never;
                {
                    std::lock_guard lock(mutex);
                    if (stopRequested) {
                        return;
                    }
                }
                // Outside the lock: the callback may call scheduleChange or stop.
                onChange();
            }
        }
    }
};

FolderWatcher::FolderWatcher(fs::path folder, std::function<void()> onChange, std::chrono::milliseconds debounce,
                             std::chrono::milliseconds latency, std::shared_ptr<OwnChanges> ownChanges)
    : m_state(std::make_shared<State>()) {
    m_state->folder = std::move(folder);
    m_state->onChange = std::move(onChange);
    m_state->ownChanges = std::move(ownChanges);
    m_state->debounce = debounce;
    m_state->latency = latency;
    m_state->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    m_state->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_state->wakeFd < 0) {
        return; // no way to stop a thread: stay silent
    }
    try {
        // The thread keeps the state alive, so a stop from inside onChange can let it finish on its own.
        m_state->thread = std::thread([state = m_state] { state->run(); });
    } catch (const std::system_error&) {
        // Without a thread the watcher stays silent; passes still run on the timer and on request.
    }
}

FolderWatcher::~FolderWatcher() {
    stop();
}

void FolderWatcher::start() {
    std::lock_guard lock(m_state->mutex);
    if (m_state->started || m_state->stopRequested || m_state->inotifyFd < 0 || !m_state->thread.joinable()) {
        return;
    }
    m_state->started = true;
    m_state->watchTree(m_state->folder);
    if (m_state->ownChanges) {
        // The engine's own events must be read while their paths are still named, whichever thread gets there.
        m_state->ownChanges->setDrain([weak = std::weak_ptr<State>(m_state)] {
            const auto state = weak.lock();
            if (state && state->drainEvents()) {
                {
                    std::lock_guard lock(state->mutex);
                    state->drainedChange = true;
                }
                state->wake();
            }
        });
    }
}

void FolderWatcher::scheduleChange() {
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->stopRequested) {
            return;
        }
        m_state->changeRequested = true;
    }
    m_state->wake();
}

void FolderWatcher::stop() {
    if (m_state->ownChanges) {
        m_state->ownChanges->setDrain({});
    }
    std::thread thread;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopRequested = true;
        thread = std::move(m_state->thread);
    }
    m_state->wake();
    if (!thread.joinable()) {
        return;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach(); // called from onChange: the loop ends as soon as the callback returns
        return;
    }
    thread.join();
    std::lock_guard lock(m_state->mutex);
    if (m_state->inotifyFd >= 0) {
        ::close(m_state->inotifyFd); // releases every watch
        m_state->inotifyFd = -1;
        m_state->watches.clear();
    }
}

} // namespace quandrel
