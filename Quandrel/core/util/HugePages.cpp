#include "Quandrel/core/util/HugePages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace quandrel {

void adviseHugePages(void* data, std::size_t size) noexcept {
#if defined(MADV_HUGEPAGE)
    constexpr std::size_t minimum = std::size_t{4} << 20;
    if (data == nullptr || size < minimum) {
        return;
    }
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + size) & ~(page - 1);
    if (end > begin) {
        // An address derived from `data`, not made from the integer, so the compiler still knows what it points to.
        ::madvise(static_cast<char*>(data) + (begin - start), end - begin, MADV_HUGEPAGE);
    }
#else
    (void)data;
    (void)size;
#endif
}

} // namespace quandrel
