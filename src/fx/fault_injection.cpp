#include "fx/fault_injection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace fx::faults {
namespace {

std::array<std::atomic<int>, static_cast<size_t>(Fault::kCount)> armed{};
std::array<std::atomic<long long>, static_cast<size_t>(Fault::kCount)> failed{};

// The armed program step: the flag is the unarmed fast path, the name and
// step are read under the lock.
std::atomic<bool> programArmed{false};
std::mutex programLock;
std::string programPass;
ProgramStep programStep = ProgramStep::kLink;
std::array<std::atomic<long long>, static_cast<size_t>(ProgramStep::kCount)> programFailed{};
// Length of the injected info log; kept after the fault is spent, since the
// log is written after the step failed.
std::atomic<size_t> infoLogLength{0};

constexpr std::string_view kInjected = "injected failure";

}  // namespace

void arm(Fault fault, int times) { armed[static_cast<size_t>(fault)].store(times, std::memory_order_relaxed); }

void disarm() {
    for (std::atomic<int>& a : armed) a.store(0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(programLock);
    programArmed.store(false, std::memory_order_relaxed);
    infoLogLength.store(0, std::memory_order_relaxed);
}

bool take(Fault fault) noexcept {
    std::atomic<int>& a = armed[static_cast<size_t>(fault)];
    int left = a.load(std::memory_order_relaxed);
    while (left > 0)
        if (a.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            failed[static_cast<size_t>(fault)].fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    return false;
}

long long taken(Fault fault) noexcept { return failed[static_cast<size_t>(fault)].load(std::memory_order_relaxed); }

void armProgram(std::string_view pass, ProgramStep step, size_t logLength) {
    std::lock_guard<std::mutex> lock(programLock);
    programPass.assign(pass);
    programStep = step;
    infoLogLength.store(logLength, std::memory_order_relaxed);
    programArmed.store(true, std::memory_order_relaxed);
}

bool takeProgram(std::string_view pass, ProgramStep step) noexcept {
    if (!programArmed.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lock(programLock);
    if (!programArmed.load(std::memory_order_relaxed) || step != programStep || pass != programPass) return false;
    programArmed.store(false, std::memory_order_relaxed);
    programFailed[static_cast<size_t>(step)].fetch_add(1, std::memory_order_relaxed);
    return true;
}

long long takenProgram(ProgramStep step) noexcept {
    return programFailed[static_cast<size_t>(step)].load(std::memory_order_relaxed);
}

void injectedInfoLog(char* log, size_t size) noexcept {
    if (size == 0) return;
    const size_t n = std::min(std::max(infoLogLength.load(std::memory_order_relaxed), kInjected.size()), size - 1);
    // "injected failure", then as many dots as the armed length asks for.
    std::memset(log, '.', n);
    std::memcpy(log, kInjected.data(), std::min(n, kInjected.size()));
    log[n] = '\0';
}

}  // namespace fx::faults
