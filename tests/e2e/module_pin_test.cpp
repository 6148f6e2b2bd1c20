// Pinning the library: after fx::pinModuleOnce a dlclose by the host must leave
// the module's code mapped (a worker thread may still be running in it); an
// unpinned module is unmapped by the same dlclose, which shows that the check
// can see the difference.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

using AnswerFn = int (*)();
using PinFn = void (*)();

bool mapped(const void* address) {
    Dl_info info{};
    return dladdr(address, &info) != 0 && info.dli_fname != nullptr;
}

struct PinCase {
    const char* label;
    int pinningThreads;  // 0: never pinned
    bool mappedAfterClose;
};

TEST(ModulePin, DlcloseUnmapsOnlyAnUnpinnedModule) {
    // Each case loads its own copy: once pinned, a module stays for the process.
    const fs::path scratch = fs::temp_directory_path() / ("pinprint_pin_" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    const std::vector<PinCase> cases = {
        {"never pinned", 0, false},
        {"pinned once", 1, true},
        {"pinned from 8 threads at once", 8, true},
    };
    int copy = 0;
    for (const PinCase& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path path = scratch / ("pin_probe_" + std::to_string(copy++) + ".so");
        fs::copy_file(PINPRINT_PIN_PROBE_PATH, path, fs::copy_options::overwrite_existing);
        void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto answer = reinterpret_cast<AnswerFn>(dlsym(lib, "pinProbeAnswer"));
        auto pin = reinterpret_cast<PinFn>(dlsym(lib, "pinProbePin"));
        ASSERT_NE(answer, nullptr);
        ASSERT_NE(pin, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < c.pinningThreads; ++i) threads.emplace_back(pin);
        for (auto& t : threads) t.join();

        ASSERT_EQ(dlclose(lib), 0) << dlerror();
        const void* code = reinterpret_cast<const void*>(answer);
        EXPECT_EQ(mapped(code), c.mappedAfterClose) << path;
        if (c.mappedAfterClose && mapped(code)) {
            EXPECT_EQ(answer(), 42);
        }
        // A second load finds the pinned module still there (same address).
        if (c.mappedAfterClose) {
            void* again = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
            EXPECT_NE(again, nullptr) << "pinned module is no longer loaded";
            if (again) {
                EXPECT_EQ(reinterpret_cast<const void*>(dlsym(again, "pinProbeAnswer")), code);
                dlclose(again);
            }
        }
    }
    fs::remove_all(scratch);
}

}  // namespace
