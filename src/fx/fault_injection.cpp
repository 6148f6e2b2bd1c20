#include "fx/fault_injection.h"

#include <array>
#include <atomic>
#include <mutex>
#include <string>

namespace fx::faults {
namespace {

std::array<std::atomic<int>, static_cast<size_t>(Fault::kCount)> armed{};

// The armed program step: the flag is the unarmed fast path, the name and
// step are read under the lock.
std::atomic<bool> programArmed{false};
std::mutex programLock;
std::string programPass;
ProgramStep programStep = ProgramStep::kLink;

}  // namespace

void arm(Fault fault, int times) { armed[static_cast<size_t>(fault)].store(times, std::memory_order_relaxed); }

void disarm() {
    for (std::atomic<int>& a : armed) a.store(0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(programLock);
    programArmed.store(false, std::memory_order_relaxed);
}

bool take(Fault fault) noexcept {
    std::atomic<int>& a = armed[static_cast<size_t>(fault)];
    int left = a.load(std::memory_order_relaxed);
    while (left > 0)
        if (a.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
    return false;
}

void armProgram(std::string_view pass, ProgramStep step) {
    std::lock_guard<std::mutex> lock(programLock);
    programPass.assign(pass);
    programStep = step;
    programArmed.store(true, std::memory_order_relaxed);
}

bool takeProgram(std::string_view pass, ProgramStep step) noexcept {
    if (!programArmed.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lock(programLock);
    if (!programArmed.load(std::memory_order_relaxed) || step != programStep || pass != programPass) return false;
    programArmed.store(false, std::memory_order_relaxed);
    return true;
}

}  // namespace fx::faults
