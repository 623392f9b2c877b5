#pragma once

#include <cstddef>

namespace quandrel {

// A large buffer that is written once, front to back, right after it is reserved pays more for faulting its
// fresh pages in (4 KiB at a time, slow under virtualisation) than for the work that fills it. Asking for huge
// pages cuts the faults 512-fold. Only the pages wholly inside [data, data + size) are advised, buffers below
// a few MiB are left alone, and the advice is a hint: the kernel falls back to small pages when it has no huge
// ones, and a refusal changes nothing.
void adviseHugePages(void* data, std::size_t size) noexcept;

} // namespace quandrel
