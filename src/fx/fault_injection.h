// Seams for failure paths that a healthy driver and enough memory never
// show: a test arms one kind of fault, and the next operations of that kind
// fail exactly as if the driver had refused them (or, for the worker, as if
// the analysis had run out of memory). Unarmed, a check is one relaxed atomic
// load per operation; nothing outside the tests arms them.
#pragma once

namespace fx::faults {

enum class Fault : int {
    kShaderCompile,          // the next compileShader fails to compile
    kFramebufferIncomplete,  // the next RenderTarget::create finds its framebuffer incomplete
    kTextureStorage,         // the next Texture::create gets no storage
    kBufferMap,              // the next Readback map returns null
    kWorkerException,        // the subject worker's next frame throws
    kFrameQuery,             // the next frame asks the driver one question it does not need
                             // (glGetIntegerv), to prove the GL call trace sees it
    kCount
};

// The next `times` operations of this kind fail.
void arm(Fault fault, int times = 1);
// Cancels every armed fault.
void disarm();
// Called by the operation: true when it must fail now (and counts it).
bool take(Fault fault) noexcept;

}  // namespace fx::faults
