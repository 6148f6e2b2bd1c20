#include "analysis/depth.h"

#include <cstring>
#include <exception>

#include "fx/gl.h"
#include "fx/glsl.h"
#include "nn/neural_net.h"
#include "plugin/log_queue.h"
#include "plugin/module_pin.h"

namespace fx {
namespace {

// 4 x 4 box filter of the whole frame into 224 x 224, whatever its aspect,
// un-premultiplied for the network. uv origin lower left.
const char* const kDepthDownPass = R"(
in vec2 vUV;
out vec4 fragColor;
uniform sampler2D uIn;
uniform vec2 uMax;
uniform vec2 uStep;
void main() {
    vec4 sum = vec4(0.0);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
            vec2 q = clamp(vUV + (vec2(float(i), float(j)) - 1.5) * 0.25 * uStep, 0.0, 1.0);
            sum += texture(uIn, q * uMax);
        }
    sum /= 16.0;
    vec3 c = sum.a > 0.002 ? sum.rgb / sum.a : vec3(0.0);
    fragColor = vec4(clamp(c, 0.0, 1.0), 1.0);
}
)";

// ---- library pinning ------------------------------------------------------

bool isSignalled(GLenum status) { return status == GL_ALREADY_SIGNALED || status == GL_CONDITION_SATISFIED; }

}  // namespace

Depth::~Depth() { stop(); }

std::string Depth::downPassSource() { return buildPassSource(kDepthDownPass); }

bool Depth::init() {
    if (!program.link(kFullscreenVS, downPassSource().c_str(), "depth-down")) return false;
    if (!ensureVertexArray(vertexArray)) return false;
    if (readBuffer == 0) glGenBuffers(1, &readBuffer);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, readBuffer);
    glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(kReadbackBytes), nullptr, GL_STREAM_READ);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    if (!depthTexture.create(kSide, kSide, GL_R8, true, false, nullptr)) return false;
    fence = nullptr;
    lastRequest = -1.0;
    ready = true;
    valid = false;
    return true;
}

void Depth::update(uint32_t sourceTexture, float maxU, float maxV, double time, uint32_t hostFramebuffer) {
    if (!ready) return;
    if (!worker.joinable()) {
        startWorker();
        if (!worker.joinable()) return;
    }
    collectReadback();
    requestReadback(sourceTexture, maxU, maxV, time, hostFramebuffer);
    uploadResult();
    glUseProgram(0);
    glBindFramebuffer(GL_FRAMEBUFFER, hostFramebuffer);
}

void Depth::startWorker() {
    pinModuleOnce();  // keep the library mapped while the worker runs
    try {
        if (beforeWorkerStart != nullptr) beforeWorkerStart();
        worker = std::thread(&Depth::workerMain, this);
    } catch (const std::exception&) {
        logMessage("cannot start depth thread");
    }
}

void Depth::collectReadback() {
    if (fence == nullptr) return;
    if (!isSignalled(glClientWaitSync(fence, 0, 0))) return;  // still in flight
    glDeleteSync(fence);
    fence = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (framePending || busy) return;  // the worker cannot take it: drop it
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, readBuffer);
    const void* pixels =
        glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(kReadbackBytes), GL_MAP_READ_BIT);
    if (pixels != nullptr) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            std::memcpy(inputImage.data(), pixels, kReadbackBytes);
            framePending = true;
        }
        glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
        wake.notify_one();
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
}

void Depth::requestReadback(uint32_t sourceTexture, float maxU, float maxV, double time, uint32_t hostFramebuffer) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (framePending || busy) return;
    }
    if (fence != nullptr) return;
    const bool due = lastRequest < 0.0 || time - lastRequest >= kRequestSpacing || time < lastRequest;
    if (!due) return;
    lastRequest = time;
    if (!target.ensure(kSide, kSide, GL_RGBA8, true, false)) return;

    glDisable(GL_BLEND);
    target.bind(hostFramebuffer);
    glViewport(0, 0, kSide, kSide);
    glUseProgram(program.id);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, sourceTexture);
    glUniform1i(program.uniform("uIn"), 0);
    glUniform2f(program.uniform("uMax"), maxU, maxV);
    glUniform2f(program.uniform("uStep"), 1.0f / kSide, 1.0f / kSide);
    drawFullscreenTriangle(vertexArray);

    beginReadback(readBuffer);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, target.fbo);
    glReadPixels(0, 0, kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    endReadback();

    fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, hostFramebuffer);
}

void Depth::uploadResult() {
    std::lock_guard<std::mutex> lock(mutex);  // the worker must not replace `result` meanwhile
    if (resultSerial == uploadedSerial || result.size() != kResultBytes) return;
    uploadedSerial = resultSerial;
    glBindTexture(GL_TEXTURE_2D, depthTexture.id);
    beginUpload();
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kSide, kSide, GL_RED, GL_UNSIGNED_BYTE, result.data());
    endUpload();
    glBindTexture(GL_TEXTURE_2D, 0);
    valid = true;
}

void Depth::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopRequested = true;
    }
    wake.notify_all();
    if (worker.joinable()) worker.join();
    std::lock_guard<std::mutex> lock(mutex);
    stopRequested = false;
    framePending = false;
    busy = false;
}

void Depth::release() {
    stop();
    if (fence != nullptr) {
        glDeleteSync(fence);
        fence = nullptr;
    }
    if (readBuffer != 0) {
        glDeleteBuffers(1, &readBuffer);
        readBuffer = 0;
    }
    target.release();
    depthTexture.release();
    program.release();
    releaseVertexArray(vertexArray);
    ready = false;
    valid = false;
}

void Depth::workerMain() {
    try {
        analyse(*model);
    } catch (const std::exception&) {
        logMessage("depth analysis stopped (exception)");
        std::lock_guard<std::mutex> lock(mutex);
        busy = false;
    }
}

void Depth::analyse(const ModelDesc& desc) {
    NeuralNet net;
    // A table whose output is not one 224 x 224 plane would be read past its
    // end below, so it counts as a failed load too.
    const bool loaded = net.load(desc) && net.loaded() && net.inputData() != nullptr &&
                        net.outputData(0) != nullptr && desc.outputTensor0 >= 0 &&
                        desc.outputTensor0 < desc.tensorCount && desc.inputTensor >= 0 &&
                        desc.inputTensor < desc.tensorCount;
    const auto plane = [&](int32_t index, int32_t channels) {
        const TensorShape& s = desc.tensors[index];
        return s.n == 1 && s.h == kSide && s.w == kSide && s.c == channels;
    };
    if (!loaded || !plane(desc.inputTensor, 3) || !plane(desc.outputTensor0, 1)) {
        logMessage("depth model failed to load");
        return;
    }
    std::vector<uint8_t> frame(kReadbackBytes);
    std::vector<uint8_t> local(kResultBytes);
    std::vector<float> scratch(depth::kPixels);

    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return stopRequested || framePending; });
            if (stopRequested) return;
            frame.swap(inputImage);
            framePending = false;
            busy = true;
        }
        depth::readbackToInput(frame.data(), net.inputData());
        net.run();
        const float* output = net.outputData(0);
        std::memcpy(scratch.data(), output, depth::kPixels * sizeof(float));
        float low = 0.0f;
        float high = 0.0f;
        depth::selectPercentiles(scratch.data(), low, high);
        range = depth::smoothRange(range, depth::frameRange(low, high));
        depth::outputToResult(output, range, local.data());

        std::lock_guard<std::mutex> lock(mutex);
        std::memcpy(result.data(), local.data(), kResultBytes);
        ++resultSerial;
        busy = false;
    }
}

}  // namespace fx
