#include <cstdlib>
#include <cstring>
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
    tables.push_back(&kPortable);
    return tables;
}

// KOVA_KERNELS names a table to use instead of the best one, for comparing them.
std::vector<const Table*> ordered() {
    std::vector<const Table*> tables = runnable();
    const char* wanted = std::getenv("KOVA_KERNELS");
    if (!wanted || !*wanted) return tables;
    for (size_t k = 0; k < tables.size(); ++k) {
        if (std::strcmp(tables[k]->name, wanted) == 0) {
            const Table* chosen = tables[k];
            tables.erase(tables.begin() + static_cast<std::ptrdiff_t>(k));
            tables.insert(tables.begin(), chosen);
            return tables;
        }
    }
    KOVA_LOGW("KOVA_KERNELS=%s: no such kernels for this CPU; using %s.", wanted, tables.front()->name);
    return tables;
}

const std::vector<const Table*>& tables() {
    static const std::vector<const Table*> chosen = ordered();
    return chosen;
}

}  // namespace

const Table& active() {
    static const Table* const table = tables().front();
    return *table;
}

std::span<const Table* const> available() { return tables(); }

}  // namespace kova::kernels
