// Seams for failure paths that a healthy driver and enough memory never
// show: a test arms one kind of fault, and the next operations of that kind
// fail exactly as if the driver had refused them (or, for the worker, as if
// the analysis had run out of memory). Unarmed, a check is one relaxed atomic
// load per operation; nothing outside the tests arms them.
#pragma once

#include <cstddef>
#include <string_view>

namespace fx::faults {

enum class Fault : int {
    kShaderCompile,          // the next compileShader fails to compile (whichever program it is for)
    kFramebufferIncomplete,  // the next RenderTarget::create finds its framebuffer incomplete
    kTextureStorage,         // the next Texture::create gets no storage
    kBufferMap,              // the next Readback map returns null
    kWorkerException,        // the subject worker's next frame throws
    kFrameQuery,             // the next frame asks the driver one question it does not need
                             // (glGetIntegerv), to prove the GL call trace sees it
    kThreadStart,            // the next analysis thread cannot be started (the system refuses it)
    kFenceUnsignalled,       // the next poll of a read-back's fence finds the GPU not there yet;
                             // armed `times` polls: with one read-back in flight, that many frames
    kCount
};

// The next `times` operations of this kind fail.
void arm(Fault fault, int times = 1);
// Cancels every armed fault.
void disarm();
// Called by the operation: true when it must fail now (and counts it).
bool take(Fault fault) noexcept;
// Operations of this kind failed by an armed fault since the process started.
long long taken(Fault fault) noexcept;

// One step of building the program of one pass, by the pass name that
// Program::link gets and its log lines print ("copy", "subject-refine",
// "lowblur-down", ...).
enum class ProgramStep : int { kVertexCompile, kFragmentCompile, kLink, kCount };
// The next time the program `pass` reaches `step`, that step fails (the
// driver's info log reads "injected failure", padded to `logLength`
// characters when that is longer: drivers write logs of thousands). One
// program at a time: arming another replaces it; disarm() cancels it.
void armProgram(std::string_view pass, ProgramStep step, size_t logLength = 0);
// Called by the step: true when it must fail now (the fault is then spent).
bool takeProgram(std::string_view pass, ProgramStep step) noexcept;
// Steps failed by armProgram since the process started.
long long takenProgram(ProgramStep step) noexcept;
// The info log of an injected compile or link failure, into `log` (of
// `size` bytes, terminated).
void injectedInfoLog(char* log, size_t size) noexcept;

}  // namespace fx::faults
