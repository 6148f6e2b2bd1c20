#include "fx/analysis_worker.h"

#include <exception>
#include <iterator>
#include <system_error>

#if defined(__linux__)
#include <pthread.h>
#elif defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "fx/fault_injection.h"
#include "fx/log.h"
#include "fx/module_pin.h"

namespace fx {

namespace {

// Names the calling thread, so that a debugger, `top -H` or a leak check can
// tell the plugin's workers from the host's and the driver's threads.
void nameThisThread() {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), kWorkerThreadName);
#elif defined(_WIN32)
    // SetThreadDescription exists from Windows 10 1607 on: looked up, so that
    // the DLL still loads on older systems (which then show no name).
    using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const auto describe = reinterpret_cast<Describe>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    wchar_t name[32] = {};
    for (size_t i = 0; kWorkerThreadName[i] != '\0' && i + 1 < std::size(name); ++i)
        name[i] = static_cast<wchar_t>(kWorkerThreadName[i]);
    if (describe) describe(GetCurrentThread(), name);
#endif
}

}  // namespace

void AnalysisWorker::start(std::function<void()> body) {
    pinModuleOnce();
    try {
        if (beforeStart != nullptr) beforeStart();
        if (faults::take(faults::Fault::kThreadStart))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        thread = std::thread([this, body = std::move(body)] {
            nameThisThread();
            if (!guard(body)) finishFrame();
        });
    } catch (const std::exception&) {
        logMessage("%s", kLogLines[static_cast<int>(policy_.cannotStart)]);
    }
}

void AnalysisWorker::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopRequested = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> lock(mutex);
    stopRequested = false;
    framePending = false;
    busy = false;
}

bool AnalysisWorker::idle() {
    std::lock_guard<std::mutex> lock(mutex);
    return !framePending && !busy;
}

bool AnalysisWorker::frameWaiting() {
    std::lock_guard<std::mutex> lock(mutex);
    return framePending;
}

void AnalysisWorker::reportFailure() noexcept {
    if (policy_.reportOnce == nullptr || !policy_.reportOnce->exchange(true))
        logMessage("%s", kLogLines[static_cast<int>(policy_.failed)]);
}

}  // namespace fx
