#include "fx/module_pin.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace fx {
namespace {

bool pinNow() {
    // Any address inside this module names it; this function's own will do.
    const void* self = reinterpret_cast<const void*>(&pinNow);
#if defined(_WIN32)
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              static_cast<LPCWSTR>(self), &module) != 0;
#else
    Dl_info info{};
    if (dladdr(self, &info) == 0 || info.dli_fname == nullptr) return false;
    // NODELETE keeps the object mapped through every later dlclose; the
    // handle itself is deliberately never closed.
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
#endif
}

}  // namespace

void pinModuleOnce() {
    // A function-local static runs its initialiser exactly once, and callers
    // racing with the first one wait until it has finished.
    [[maybe_unused]] static const bool pinned = pinNow();
}

}  // namespace fx
