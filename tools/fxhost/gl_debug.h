// The driver's own reports (GL debug output): errors, performance warnings,
// deprecated use. Delivered synchronously on the thread whose GL call caused
// them, so a report can be tied to that call. Needs a debug context
// (HeadlessGl::create(true)) for the driver to say everything it knows.
#pragma once

#include <string>

namespace fxhost {

struct GlDebugMessage {
    unsigned source = 0;  // GL_DEBUG_SOURCE_*
    unsigned type = 0;    // GL_DEBUG_TYPE_*
    unsigned id = 0;
    unsigned severity = 0;  // GL_DEBUG_SEVERITY_*
    std::string text;
};
using GlDebugSink = void (*)(const GlDebugMessage& message, void* context);

// Routes every message of the current context to `sink`, called with
// `context`; other contexts keep their own routes. False when the driver
// offers no debug output.
bool enableGlDebugOutput(GlDebugSink sink, void* context);
// The current context reports to nobody any more.
void disableGlDebugOutput();

// An error, or a message the driver rates of high severity.
bool isSeriousGlMessage(const GlDebugMessage& message);
// "error, high, api: <text>"
std::string describeGlMessage(const GlDebugMessage& message);

// For a test host on a debug context: the driver's reports are counted, the
// serious ones apart, and the first kPrinted of them printed on stderr as
// "NAME: gl: TYPE, SEVERITY, SOURCE: TEXT" (a long run repeats them).
struct GlDriverReports {
    static constexpr int kPrinted = 20;
    const char* name = "";
    int all = 0;
    int serious = 0;
};
// Routes the current context's reports into `reports`; false when the driver
// offers no debug output.
bool collectGlDriverReports(GlDriverReports& reports);

}  // namespace fxhost
