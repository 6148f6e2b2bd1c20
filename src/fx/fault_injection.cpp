/*
 * Holds one countdown per fault kind: arming overwrites the count, and a take that finds it
 * positive uses up one.
 */
#include "fx/fault_injection.h"

#include <array>
#include <atomic>

namespace fx::faults {
namespace {

std::array<std::atomic<int>, static_cast<size_t>(Fault::kCount)> armed{};

}  // namespace

void arm(Fault fault, int times) { armed[static_cast<size_t>(fault)].store(times, std::memory_order_relaxed); }

void disarm() {
    for (std::atomic<int>& a : armed) a.store(0, std::memory_order_relaxed);
}

bool take(Fault fault) noexcept {
    std::atomic<int>& a = armed[static_cast<size_t>(fault)];
    int left = a.load(std::memory_order_relaxed);
    // A failed exchange reloads `left`, so concurrent takers cannot push the count below zero.
    while (left > 0)
        if (a.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
    return false;
}

}  // namespace fx::faults
