// The texts users meet, checked against their literal form (support/fixed_texts.h):
// log lines as the host's callback receives them, and the parameter list as
// the host reads it through the entry point's dispatcher.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fx/log.h"
#include "plugin/ffgl_abi.h"
#include "plugin/ffgl_kit.h"
#include "plugin/fx_plugin.h"
#include "plugin/log_queue.h"
#include "support/fixed_texts.h"

namespace {

// collect is a plain function with no context argument, so the lines it gets have to be kept
// outside the test body.
std::vector<std::string> received;
void collect(const char* line) { received.emplace_back(line); }

// Building a std::string from a null pointer is undefined, so null is turned into empty text
// first. In the comparisons below, a missing text and an empty one therefore count as equal.
std::string orEmpty(const char* text) { return text ? text : ""; }

TEST(FixedTexts, LogLinesAsTheHostReceivesThem) {
    fx::processLog().setCallback(collect);
    fx::flushLog();  // this thread renders: lines arrive at once
    // The flush may hand over lines queued before this test, so the list is emptied after it, not
    // before.
    received.clear();
    using fx::LogLine;
    fx::logMessage(fx::logLine(LogLine::kGlInitFailed), "Zorv FX Pinprint");
    fx::logMessage(fx::logLine(LogLine::kShaderFailed), "copy", "fs", "0:3(1): error: syntax error");
    fx::logMessage(fx::logLine(LogLine::kProgramLinkFailed), "subject-down", "unresolved symbol");
    // The format is looked up at run time, so the arguments must fit its conversions in type and
    // order: status and texture format print as hexadecimal, width and height as decimal.
    fx::logMessage(fx::logLine(LogLine::kFboIncomplete), 0x8cd6u, 640, 360, 0x8058u);
    fx::logMessage(fx::logLine(LogLine::kAnalysisThreadFailed));
    fx::logMessage(fx::logLine(LogLine::kAnalysisFrameSkipped));
    fx::logMessage(fx::logLine(LogLine::kDepthModelFailed));
    fx::logMessage(fx::logLine(LogLine::kDepthThreadFailed));
    fx::logMessage(fx::logLine(LogLine::kDepthStopped));
    fx::logMessage(fx::logLine(LogLine::kHostCallFailed), 17u);
    // The log is shared by the whole process. With the callback left in place, lines from later
    // tests would still be added to the list.
    fx::processLog().setCallback(nullptr);
    const std::vector<std::string> expected = {
        "Zorv FX Pinprint: GL init failed",
        "shader 'copy' (fs) failed: 0:3(1): error: syntax error",
        "program 'subject-down' link failed: unresolved symbol",
        "fbo incomplete 0x8cd6 (640x360 fmt 0x8058)",
        "cannot start analysis thread",
        "analysis frame skipped (exception)",
        "depth model failed to load",
        "cannot start depth thread",
        "depth analysis stopped (exception)",
        "host call 17 failed (exception)",
    };
    EXPECT_EQ(received, expected);

    // The tests' own formats (testenv::logText) cover every line the code has.
    ASSERT_EQ(std::size(testenv::kLogFormats), static_cast<size_t>(LogLine::kCount));
    // The id, not the position in the test's table, selects the line in the code, so the two
    // tables may be ordered differently.
    for (const auto& f : testenv::kLogFormats)
        EXPECT_STREQ(fx::kLogLines[static_cast<int>(f.id)], f.format) << static_cast<int>(f.id);
}

TEST(FixedTexts, ParameterListAsTheHostReadsIt) {
    using namespace ffgl;
    // The loop takes its length from the expected table, so the counts must agree first; otherwise
    // additional parameters would go unnoticed.
    ASSERT_EQ(dispatch(kGetNumParameters, fromU32(0), nullptr).u32, std::size(testenv::kFixedParams));
    // The display format is read from this object's own table, while names, groups and options are
    // asked of the dispatcher without an instance.
    FxPlugin plugin;
    for (uint32_t i = 0; i < std::size(testenv::kFixedParams); ++i) {
        const testenv::FixedParam& want = testenv::kFixedParams[i];
        EXPECT_STREQ(static_cast<const char*>(dispatch(kGetParameterName, fromU32(i), nullptr).pointer), want.name);

        char group[32];
        // The dispatcher copies a group without a terminator. Clearing the buffer and offering one
        // byte less than its size leaves a zero after the text, which EXPECT_STREQ needs.
        std::memset(group, 0, sizeof group);
        StringRecord request{i, group, sizeof group - 1};
        EXPECT_EQ(dispatch(kGetParameterGroup, fromPointer(&request), nullptr).u32, kSuccess);
        EXPECT_STREQ(group, want.group) << want.name;

        std::string options;
        const uint32_t count = dispatch(kGetNumElements, fromU32(i), nullptr).u32;
        // The elements are joined with '|' to match the way the expected options are written:
        // three elements a, b and c give "a|b|c". A parameter with no elements gives an empty
        // string, equal to a null options entry.
        for (uint32_t e = 0; e < count; ++e) {
            ElementRecord element{i, e};
            options += (e ? "|" : "");
            options +=
                orEmpty(static_cast<const char*>(dispatch(kGetElementName, fromPointer(&element), nullptr).pointer));
        }
        EXPECT_EQ(options, orEmpty(want.options)) << want.name;

        // A short table must stop the test here, before the index below reads past its end.
        ASSERT_LT(i, plugin.paramDefs.size());
        EXPECT_EQ(orEmpty(plugin.paramDefs[i].display), orEmpty(want.display)) << want.name;
    }
    const auto* info = static_cast<const PluginInfoRecord*>(dispatch(kGetInfo, fromU32(0), nullptr).pointer);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::string(info->pluginName, 16), testenv::kEffectName);
    EXPECT_EQ(std::string(info->pluginId, 4), testenv::kPluginId);
}

}  // namespace
