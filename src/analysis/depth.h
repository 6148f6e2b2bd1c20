// Coarse depth of the host's frame from the embedded depth network, estimated
// on the CPU in a worker thread and kept in a 224 x 224 single-channel texture
// (brighter = nearer). The rendering thread downsamples and reads back without
// waiting for the GPU; at most one frame is in flight.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/depth_mapping.h"
#include "fx/analysis_worker.h"
#include "fx/gl_resources.h"
#include "models/model_desc.h"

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
    // The read-back buffer (`readBuffer.packBuffer`) and the fence of the
    // outstanding read-back (`readBuffer.fence`); at most one in flight.
    Readback readBuffer;
    double lastRequest = -1.0;
    bool ready = false;
    bool valid = false;
    // The worker thread, its lock (`worker.mutex`), its wake-up and the
    // hand-off flags (`worker.framePending`, `worker.busy`). An exception
    // ends the thread; its handle stays until `stop`.
    static const AnalysisWorker::Policy kWorkerPolicy;
    AnalysisWorker worker{kWorkerPolicy};
    // Guarded by `worker.mutex`:
    std::vector<uint8_t> inputImage = std::vector<uint8_t>(kReadbackBytes);  // rows bottom-up
    std::vector<uint8_t> result = std::vector<uint8_t>(kResultBytes);        // rows bottom-up
    int32_t resultSerial = 0;
    // Rendering thread only: the last result taken out of `result` for the
    // upload (by exchange, so the upload runs without the lock), and its serial.
    std::vector<uint8_t> uploadImage = std::vector<uint8_t>(kResultBytes);
    int32_t uploadedSerial = 0;
    // Worker only (and whoever holds the joined thread):
    depth::Range range;

    // The network the worker loads. Tests substitute small or broken tables.
    const ModelDesc* model = &kDepthModel;

private:
    void startWorker();
    void collectReadback();
    void requestReadback(uint32_t sourceTexture, float maxU, float maxV, double time, uint32_t hostFramebuffer);
    void uploadResult();
    void workerMain();
};

}  // namespace fx
