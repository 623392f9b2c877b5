#include "Quandrel/app/instance/InstanceLock.h"

#include "Quandrel/core/util/HomeDirectory.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quandrel {

InstanceLock::InstanceLock(const std::filesystem::path& file) {
    if (file.empty() || !createPrivateFolder(file.parent_path())) {
        m_why = "cannot create the folder of " + file.string();
        return;
    }
    // Close-on-exec: a program the instance starts (the capture tool, xdg-open) must not hold the lock on after it.
    m_descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_descriptor < 0) {
        m_why = "cannot open " + file.string() + ": " + std::strerror(errno);
        return;
    }
    int result = 0;
    do {
        result = ::flock(m_descriptor, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        m_state = State::held;
    } else if (errno == EWOULDBLOCK) {
        m_state = State::busy;
    } else {
        m_why = "cannot lock " + file.string() + ": " + std::strerror(errno);
    }
}

InstanceLock::~InstanceLock() {
    // Closing the file lets go of its lock.
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

std::filesystem::path InstanceLock::defaultFile() {
    const std::filesystem::path folder = stateFolder();
    return folder.empty() ? folder : folder / "quandrel.lock";
}

} // namespace quandrel
