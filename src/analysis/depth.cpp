#include "analysis/depth.h"

#include <cstring>
#include <iterator>
#include <span>
#include <string>

#include "fx/gl.h"
#include "fx/glsl.h"
#include "fx/log.h"
#include "nn/neural_net.h"

namespace fx {
namespace {

// 4 x 4 box filter of the whole frame into 224 x 224, whatever its aspect,
// un-premultiplied for the network, alpha 1; follows kBoxDownsampleGlsl in
// the assembled source. uv origin lower left.
const char* const kDepthDownPass = R"(
in vec2 vUV;
out vec4 fragColor;
uniform sampler2D uIn;
uniform vec2 uMax;
uniform vec2 uStep;
void main() { fragColor = vec4(fxBoxDown16(uIn, vUV, uStep, uMax).rgb, 1.0); }
)";

// The uniforms set every frame: location-table indices and names.
enum DownUniform : size_t { kDownIn, kDownMax, kDownStep };
constexpr const char* kDownUniforms[] = {"uIn", "uMax", "uStep"};
static_assert(std::size(kDownUniforms) == kDownStep + 1);

}  // namespace

// Any exception ends the thread, reported every time.
const AnalysisWorker::Policy Depth::kWorkerPolicy = {LogLine::kDepthThreadFailed, LogLine::kDepthStopped, nullptr};

Depth::~Depth() { stop(); }

std::string Depth::downPassSource() {
    return buildPassSource((std::string(kBoxDownsampleGlsl) + kDepthDownPass).c_str());
}

bool Depth::init() {
    if (!program.link(kFullscreenVS, downPassSource().c_str(), "depth-down", kDownUniforms)) return false;
    if (!ensureVertexArray(vertexArray)) return false;
    readBuffer.create(kReadbackBytes);
    if (!depthTexture.create(kSide, kSide, GL_R8, true, false, nullptr)) return false;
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
    worker.start([this] { workerMain(); });
}

void Depth::collectReadback() {
    handOverReadback(readBuffer, worker, kReadbackBytes, [&](std::span<const uint8_t> pixels) {
        std::memcpy(inputImage.data(), pixels.data(), kReadbackBytes);
    });
}

void Depth::requestReadback(uint32_t sourceTexture, float maxU, float maxV, double time, uint32_t hostFramebuffer) {
    if (!worker.idle()) return;
    if (readBuffer.state != Readback::State::Idle) return;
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
    setUniform(program.location(kDownIn), 0);
    setUniform(program.location(kDownMax), maxU, maxV);
    setUniform(program.location(kDownStep), 1.0f / kSide, 1.0f / kSide);
    drawFullscreenTriangle(vertexArray);

    if (readBuffer.begin()) {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, target.fbo);
        glReadPixels(0, 0, kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        readBuffer.finish();
    }
    glBindFramebuffer(GL_FRAMEBUFFER, hostFramebuffer);
}

void Depth::uploadResult() {
    // Taken out by exchange under the lock and uploaded after it: the worker
    // writes its next result into the buffer it gets in return.
    const bool fresh = worker.locked([&] {
        if (resultSerial == uploadedSerial || result.size() != kResultBytes) return false;
        uploadedSerial = resultSerial;
        uploadImage.swap(result);
        return true;
    });
    if (!fresh) return;
    glBindTexture(GL_TEXTURE_2D, depthTexture.id);
    beginUpload();
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kSide, kSide, GL_RED, GL_UNSIGNED_BYTE, uploadImage.data());
    endUpload();
    glBindTexture(GL_TEXTURE_2D, 0);
    valid = true;
}

void Depth::stop() { worker.stop(); }

void Depth::release() {
    stop();
    releaseAll(readBuffer, target, depthTexture, program);
    releaseVertexArray(vertexArray);
    ready = false;
    valid = false;
}

// The whole body runs inside the worker's guard: any exception, loading
// included, is logged and ends the thread.
void Depth::workerMain() {
    const ModelDesc& desc = *model;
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
        logMessage("%s", logLine(LogLine::kDepthModelFailed));  // no arguments: a plain text
        return;
    }
    std::vector<uint8_t> frame(kReadbackBytes);
    std::vector<uint8_t> local(kResultBytes);
    std::vector<float> scratch(depth::kPixels);

    while (worker.waitForFrame([&] { frame.swap(inputImage); })) {
        depth::readbackToInput(frame.data(), net.inputData());
        net.run();
        const float* output = net.outputData(0);
        std::memcpy(scratch.data(), output, depth::kPixels * sizeof(float));
        float low = 0.0f;
        float high = 0.0f;
        depth::selectPercentiles(scratch.data(), low, high);
        range = depth::smoothRange(range, depth::frameRange(low, high));
        depth::outputToResult(output, range, local.data());

        worker.finishFrame([&] {
            std::memcpy(result.data(), local.data(), kResultBytes);
            ++resultSerial;
        });
    }
}

}  // namespace fx
