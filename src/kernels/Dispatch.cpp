/*
 * Chooses the kernel table that the pixel loops run from. It lists the tables this CPU can run,
 * best first, with the portable table always last. The first call to active() makes the best one
 * active unless use() has already chosen one by name.
 */
#include <atomic>
#include <string_view>
#include <vector>

#include "framework/platform/logging.h"
#include "kernels/PixelKernels.h"
#include "kernels/Variants.h"

namespace kova::kernels {
namespace {

#if defined(KOVA_KERNELS_X86)
// Exactly the features Avx512.cpp is compiled for; the checks include the OS's
// support for the wider registers.
bool haveAvx512() {
    // GCC requires __builtin_cpu_init before __builtin_cpu_supports when the call can come early.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
           __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}

bool haveAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

// Best first.
std::vector<const Table*> runnable() {
    std::vector<const Table*> tables;
#if defined(KOVA_KERNELS_X86)
    if (haveAvx512()) tables.push_back(&kAvx512);
    if (haveAvx2()) tables.push_back(&kAvx2);
#elif defined(KOVA_KERNELS_ARM64)
    tables.push_back(&kNeon);
#endif
    // Portable is always appended, so front() in active() always has a table to take.
    tables.push_back(&kPortable);
    return tables;
}

const std::vector<const Table*>& tables() {
    // Built once on first call, thread-safe as a function-local static.
    static const std::vector<const Table*> all = runnable();
    return all;
}

// Chosen on first use, so nothing runs before the application has set up logging.
std::atomic<const Table*> g_active{nullptr};

}  // namespace

const Table& active() {
    const Table* table = g_active.load(std::memory_order_acquire);
    if (table) return *table;
    const Table* best = tables().front();
    // If use() or another thread stored a table first, the exchange fails and that choice stays;
    // the load returns whichever table won.
    g_active.compare_exchange_strong(table, best, std::memory_order_acq_rel);
    return *g_active.load(std::memory_order_acquire);
}

std::span<const Table* const> available() { return tables(); }

// Needs an exact name match; an unknown name leaves the active table unchanged and returns false.
bool use(std::string_view name) {
    for (const Table* t : tables()) {
        if (name == t->name) {
            g_active.store(t, std::memory_order_release);
            return true;
        }
    }
    return false;
}

}  // namespace kova::kernels
