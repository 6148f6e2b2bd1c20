// Coarse depth of the host's frame from the embedded depth network, estimated
// on the CPU in a worker thread and kept in a 224 x 224 single-channel texture
// (brighter = nearer). The rendering thread downsamples and reads back without
// waiting for the GPU; at most one frame is in flight.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analysis/depth_mapping.h"
#include "fx/gl_resources.h"
#include "models/model_desc.h"

typedef struct __GLsync* GLsync;

namespace fx {

class Depth {
public:
    static constexpr int32_t kSide = depth::kSide;
    static constexpr size_t kReadbackBytes = depth::kPixels * 4;  // RGBA8, 200704
    static constexpr size_t kResultBytes = depth::kPixels;        // R8, 50176
    static constexpr double kRequestSpacing = 0.125;              // seconds between read-backs

    Depth() = default;
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
    // Joins a worker that `release` did not stop; makes no GL call.
    ~Depth();

    // The downsampling pass's fragment source, as init links it.
    static std::string downPassSource();

    // Rendering thread, context current.
    bool init();
    // Once per frame. `time` in seconds; leaves no program current and
    // `hostFramebuffer` bound (the viewport is 224 x 224 after a request).
    void update(uint32_t sourceTexture, float maxU, float maxV, double time, uint32_t hostFramebuffer);
    // Stops the worker and frees every GL object; safe in any state.
    void release();
    // Ends the worker and waits for it.
    void stop();

    Program program;
    uint32_t vertexArray = 0;
    RenderTarget target;
    Texture depthTexture;
    uint32_t readBuffer = 0;
    GLsync fence = nullptr;
    double lastRequest = -1.0;
    bool ready = false;
    bool valid = false;
    std::thread worker;
    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by `mutex`:
    bool stopRequested = false;
    bool framePending = false;
    bool busy = false;
    std::vector<uint8_t> inputImage = std::vector<uint8_t>(kReadbackBytes);  // rows bottom-up
    std::vector<uint8_t> result = std::vector<uint8_t>(kResultBytes);        // rows bottom-up
    int32_t resultSerial = 0;
    // Rendering thread only:
    int32_t uploadedSerial = 0;
    // Worker only (and whoever holds the joined thread):
    depth::Range range;

    // The network the worker loads. Tests substitute small or broken tables.
    const ModelDesc* model = &kDepthModel;
    // Called right before the worker thread is created; tests throw from it
    // to stand for a system that refuses a new thread.
    void (*beforeWorkerStart)() = nullptr;

private:
    void startWorker();
    void collectReadback();
    void requestReadback(uint32_t sourceTexture, float maxU, float maxV, double time, uint32_t hostFramebuffer);
    void uploadResult();
    void workerMain();
    void analyse(const ModelDesc& net);
};

}  // namespace fx
