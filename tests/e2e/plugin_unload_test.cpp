// A host that unloads the plugin while an instance's analysis worker still
// runs: the library must stay mapped (it pins itself before its first worker
// starts), so the worker keeps its code and the process survives.
#include "gl_surfaces.h"
#include "image_io.h"
#include "plugin/ffgl_abi.h"
#include "support/gl_test_env.h"
#include "support/prerequisites.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using ffgl::Value;

size_t threadCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

bool mapped(const void* address) {
    Dl_info info{};
    return dladdr(address, &info) != 0 && info.dli_fname != nullptr;
}

bool isFailure(Value v) { return v.u32 == ffgl::kFailure; }

// Index of the parameter named `name` and of its option `option`, by asking
// the plugin (codes 4, 5, 31, 35).
bool findOption(ffgl::PlugMainFn plug, const char* name, const char* option, uint32_t& index, float& value) {
    const uint32_t count = plug(ffgl::kGetNumParameters, ffgl::fromU32(0), nullptr).u32;
    for (uint32_t i = 0; i < count; ++i) {
        const auto* text = static_cast<const char*>(plug(ffgl::kGetParameterName, ffgl::fromU32(i), nullptr).pointer);
        if (!text || std::strcmp(text, name) != 0) continue;
        const Value options = plug(ffgl::kGetNumElements, ffgl::fromU32(i), nullptr);
        if (isFailure(options)) return false;
        for (uint32_t j = 0; j < options.u32 && j < 64; ++j) {
            const ffgl::ElementRecord element{i, j};
            const auto* optionText =
                static_cast<const char*>(plug(ffgl::kGetElementName, ffgl::fromPointer(&element), nullptr).pointer);
            if (optionText && std::strcmp(optionText, option) == 0) {
                index = i;
                value = static_cast<float>(j);
                return true;
            }
        }
    }
    return false;
}

TEST(PluginUnload, DlcloseWhileTheAnalysisWorkerRunsLeavesTheLibraryMapped) {
    REQUIRE_GL();
    const std::string photo = testenv::mediaPath("anne_helene.jpg");
    if (photo.empty()) SKIP_OR_FAIL_IN_CI() << "photograph anne_helene.jpg not found in " << PINPRINT_MEDIA_DIR;
    fxhost::Image picture;
    std::string why;
    ASSERT_TRUE(fxhost::loadImage(photo, picture, why)) << why;

    // A copy of its own: once pinned, the library stays for the whole process
    // and must not change what other tests load.
    const fs::path copy = fs::temp_directory_path() / ("pinprint_unload_" + std::to_string(::getpid()) + ".so");
    fs::copy_file(PINPRINT_PLUGIN_PATH, copy, fs::copy_options::overwrite_existing);
    void* lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto plug = reinterpret_cast<ffgl::PlugMainFn>(dlsym(lib, "plugMain"));
    ASSERT_NE(plug, nullptr);
    ASSERT_FALSE(isFailure(plug(ffgl::kInitialiseV2, ffgl::fromU32(0), nullptr)));

    uint32_t personIndex = 0;
    float aiPerson = 0.f;
    ASSERT_TRUE(findOption(plug, "Person", "AI Person", personIndex, aiPerson));

    fxhost::InputTexture input;
    fxhost::OutputTarget output;
    const std::vector<uint8_t> pixels = fxhost::toGlPixels(picture);
    ASSERT_TRUE(input.create(pixels.data(), picture.width, picture.height, picture.width, picture.height, why)) << why;
    ASSERT_TRUE(output.create(picture.width, picture.height, why)) << why;

    const size_t threadsBefore = threadCount();
    const ffgl::ViewportRecord viewport{0, 0, static_cast<uint32_t>(picture.width), static_cast<uint32_t>(picture.height)};
    const Value handle = plug(ffgl::kInstantiateGL, ffgl::fromPointer(&viewport), nullptr);
    ASSERT_FALSE(handle.raw == 0 || isFailure(handle));
    const ffgl::SetParamRecord person{personIndex, ffgl::fromFloat(aiPerson)};
    ASSERT_FALSE(isFailure(plug(ffgl::kSetParameter, ffgl::fromPointer(&person), handle.pointer)));

    // One second of frames at 30 per second, paced on the wall clock as a host
    // does, so read-backs complete and reach the worker.
    ffgl::TextureRecord texture{static_cast<uint32_t>(input.width), static_cast<uint32_t>(input.height),
                                static_cast<uint32_t>(input.hardwareWidth),
                                static_cast<uint32_t>(input.hardwareHeight), input.name};
    ffgl::TextureRecord* inputs[] = {&texture};
    const ffgl::FrameRecord frame{1, inputs, output.framebuffer};
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i) {
        ASSERT_FALSE(isFailure(plug(ffgl::kProcessOpenGL, ffgl::fromPointer(&frame), handle.pointer))) << "frame " << i;
        next += std::chrono::milliseconds(33);
        std::this_thread::sleep_until(next);
    }
    const bool workerStarted = threadCount() > threadsBefore;

    // The host unloads the library without destroying the instance: its
    // worker is still alive inside the library.
    const void* code = reinterpret_cast<const void*>(plug);
    dlclose(lib);
    if (!workerStarted) {
        input.release();
        output.release();
        fs::remove(copy);
        GTEST_SKIP() << "this build started no analysis worker; nothing can outlive the unload";
    }
    EXPECT_TRUE(mapped(code)) << "the library was unmapped while its analysis worker was running";
    // Give the worker time to run into its code again; a crash ends the test here.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    input.release();
    output.release();
    fs::remove(copy);
}

}  // namespace
