// Diagnostic lines: the producer every layer calls, from any thread, and
// every text the system logs, declared once. The queue that carries the
// lines to the host's callback lives with the host boundary
// (plugin/log_queue.h).
#pragma once

#include <cstddef>

namespace fx {

enum class LogLine : int {
    kGlInitFailed,         // the effect's name
    kShaderFailed,         // pass name, "vs" or "fs", the compiler's log
    kProgramLinkFailed,    // pass name, the linker's log
    kFboIncomplete,        // status, width, height, internal format
    kAnalysisThreadFailed,
    kAnalysisFrameSkipped,
    kDepthModelFailed,
    kDepthThreadFailed,
    kDepthStopped,
    kHostCallFailed,       // the host's function code
    kCount
};

// printf formats, indexed by LogLine.
inline constexpr const char* kLogLines[] = {
    "%s: GL init failed",
    "shader '%s' (%s) failed: %s",
    "program '%s' link failed: %s",
    "fbo incomplete 0x%x (%dx%d fmt 0x%x)",
    "cannot start analysis thread",
    "analysis frame skipped (exception)",
    "depth model failed to load",
    "cannot start depth thread",
    "depth analysis stopped (exception)",
    "host call %u failed (exception)",
};
static_assert(sizeof kLogLines / sizeof kLogLines[0] == static_cast<size_t>(LogLine::kCount));

// The format of one line, at compile time, so that the compiler checks the
// arguments of every logMessage(logLine(...), ...) against it.
consteval const char* logLine(LogLine id) { return kLogLines[static_cast<int>(id)]; }

// Formats one line (at most 2047 characters) and queues it for the host.
// Never throws.
void logMessage(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

}  // namespace fx
