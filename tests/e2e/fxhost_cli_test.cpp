// The fxhost command end to end: its refusals (one-line message, non-zero
// exit, no crash), and rendering through a mock plugin whose output is known.
#include "fxhost_test_support.h"
#include "image_io.h"
#include "support/prerequisites.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::RunResult;
using e2e::runFxhost;

// Each test drives the fxhost command as a separate process and judges it from outside: by exit
// code, signal, the text on standard output and error, and the files it leaves. The fixture gives
// a test its own scratch folder with a 24x18 test pattern saved in it as in.png, and removes the
// folder afterwards. Most tests are tables: a loop builds the arguments of a row, runs the
// command, compares, and a trace label names the row that failed. Helpers further down compute
// expected pixels or read movies back with ffprobe and ffmpeg, so that fxhost is not the only
// judge of its own output.
class FxhostCli : public ::testing::Test {
protected:
    void SetUp() override {
        dir = e2e::makeScratchDir();
        // An empty name stands for a folder that could not be made. The fatal assertion keeps the
        // test body from running with paths such as "/in.png" in the root folder.
        ASSERT_FALSE(dir.empty());
        picture = dir + "/in.png";
        std::string why;
        ASSERT_TRUE(fxhost::savePng(picture, e2e::testPattern(24, 18), why)) << why;
    }
    // Runs after a failed test as well, so nothing has to be cleaned up by the tests themselves
    // for files inside the folder.
    void TearDown() override { fs::remove_all(dir); }

    // The scratch folder without a trailing slash, and the full path of the valid input picture in
    // it. Tests add "/name" to the folder themselves.
    std::string dir, picture;
};

// What a straight-alpha channel becomes after the host premultiplies it for
// upload and divides it back after read-back, both rounded to nearest.
int roundTrip(int c, int a) {
    // Premultiplying by alpha 0 wipes the colour, so it comes back as 0 whatever it was; this also
    // keeps the division below from dividing by zero.
    if (a == 0) return 0;
    // The first rounding loses detail at low alpha, which is why the expected value is computed
    // and not taken from the picture. For colour 200 at alpha 3, 200 * 3 / 255 = 2.35 becomes 2,
    // and 2 * 255 / 3 gives 170, not 200.
    const double premultiplied = std::floor(c * a / 255.0 + 0.5);
    return std::min(255, static_cast<int>(std::floor(premultiplied * 255.0 / a + 0.5)));
}

// One refusal: the arguments to run, the mock behaviour to ask for, and what the failure must look
// like. The placeholders exist because the paths they stand for are put in when the row is run.
struct ErrorCase {
    const char* label;
    std::vector<std::string> args;  // "@mock" = mock plugin, "@in" = a valid picture, "@out" = output file
    std::string env;                // FXHOST_MOCK behaviour, or empty
    // In the table 2 goes with misuse of the command line, and 1 with a plugin, a parameter value
    // or an input file that turns out bad.
    int exitCode;
    // Part of the error line, compared as plain text. It is a bare pointer, so a row that builds
    // its text at run time needs a string that outlives the table.
    const char* fragment;
};

// Every row goes through the same checks: not killed by a signal, the expected exit code, a single
// error line that holds the fragment, and no output file.
TEST_F(FxhostCli, RefusesBadInputWithOneLineAndNonZeroExit) {
    // A file that exists and opens but holds no picture, so that its row reaches "cannot read
    // image" and not the "cannot open image" of a missing file.
    const std::string text = std::string(PINPRINT_SOURCE_DIR) + "/CMakeLists.txt";
    // Kept in a named variable because the table stores only its c_str() pointer; a temporary
    // string would be gone before the loop reads it.
    const std::string folderError = "image '" + dir + "' is a folder: --in takes a picture or video file";
    const std::vector<ErrorCase> cases = {
        {"no command", {}, "", 2, "no command"},
        {"unknown command", {"paint"}, "", 2, "unknown command 'paint'"},
        {"missing plugin file", {"info", "/nonexistent/plugin.so"}, "", 1, "cannot load '/nonexistent/plugin.so'"},
        {"library without plugMain", {"info", "libm.so.6"}, "", 1, "is not an FFGL plugin (no plugMain)"},
        {"render with non-plugin", {"render", "libm.so.6", "--in", "@in", "--out", "@out"}, "", 1, "no plugMain"},
        {"unknown parameter",
         {"render", "@mock", "--in", "@in", "--out", "@out", "--set", "Gian=0.5"},
         "",
         1,
         "unknown parameter \"Gian\"; parameters: \"Gain\", \"Mode\", \"Bright = Big\""},
        {"names are case-sensitive",
         {"render", "@mock", "--in", "@in", "--out", "@out", "--set", "gain=0.5"},
         "",
         1,
         "unknown parameter \"gain\""},
        {"unknown option text",
         {"render", "@mock", "--in", "@in", "--out", "@out", "--set", "Mode=Circle"},
         "",
         1,
         "one of \"A\", \"B\", \"Diamond\""},
        {"text for a number",
         {"render", "@mock", "--in", "@in", "--out", "@out", "--set", "Gain=loud"},
         "",
         1,
         "bad value \"loud\" for \"Gain\": expected a number (the stored value) or a percentage such as 50%"},
        {"unknown word for a switch",
         {"render", "@mock", "--in", "@in", "--out", "@out", "--set", "Bright = Big=maybe"},
         "",
         1,
         "bad value \"maybe\" for \"Bright = Big\": a switch takes on, off, true, false, yes, no, 1 or 0"},
        {"percentage for a switch",
         {"render", "@mock", "--in", "@in", "--out", "@out", "--set", "Bright = Big=50%"},
         "",
         1,
         "a switch takes on, off"},
        {"unknown --fit",
         {"render", "@mock", "--in", "@in", "--out", "@out", "--fit", "zoom"},
         "",
         2,
         "bad --fit 'zoom': expected contain, cover or stretch (also called fill)"},
        {"padded texture in a frame of another shape",
         {"render", "@mock", "--in", "@in", "--out", "@out", "--size", "40x40", "--texture-pad", "32x32"},
         "",
         2,
         "--texture-pad hands the plugin the picture itself, but --fit contain hands it a frame of another shape"},
        {"--set without =",
         {"render", "@mock", "--in", "@in", "--out", "@out", "--set", "Gain"},
         "",
         2,
         "expected NAME=VALUE"},
        {"size zero", {"render", "@mock", "--in", "@in", "--out", "@out", "--size", "0x10"}, "", 2, "bad size '0x10'"},
        {"size negative", {"render", "@mock", "--in", "@in", "--out", "@out", "--size", "-4x10"}, "", 2, "bad size"},
        {"size not numeric", {"render", "@mock", "--in", "@in", "--out", "@out", "--size", "wide"}, "", 2, "bad size"},
        {"size huge", {"render", "@mock", "--in", "@in", "--out", "@out", "--size", "16385x16"}, "", 2, "bad size"},
        {"size one side", {"render", "@mock", "--in", "@in", "--out", "@out", "--size", "640x"}, "", 2, "bad size"},
        {"size overflow",
         {"render", "@mock", "--in", "@in", "--out", "@out", "--size", "99999999999x9"},
         "",
         2,
         "bad size"},
        {"pad too small",
         {"render", "@mock", "--in", "@in", "--out", "@out", "--texture-pad", "8x8"},
         "",
         2,
         "smaller than the picture"},
        {"frames zero", {"render", "@mock", "--in", "@in", "--out", "@out", "--frames", "0"}, "", 2, "bad frame count"},
        {"fps zero", {"render", "@mock", "--in", "@in", "--out", "@out", "--fps", "0"}, "", 2, "bad frame rate"},
        {"printf pattern", {"render", "@mock", "--in", "@in", "--out", "out%s%n.png"}, "", 2, "bad output pattern"},
        {"missing image",
         {"render", "@mock", "--in", "/nonexistent/in.png", "--out", "@out"},
         "",
         1,
         "cannot open image '/nonexistent/in.png'"},
        {"unreadable image", {"render", "@mock", "--in", text, "--out", "@out"}, "", 1, "cannot read image"},
        {"folder as --in", {"render", "@mock", "--in", dir, "--out", "@out"}, "", 1, folderError.c_str()},
        {"output folder missing",
         {"render", "@mock", "--in", "@in", "--out", "/nonexistent/out.png"},
         "",
         2,
         "--out '/nonexistent/out.png': the folder '/nonexistent' does not exist"},
        {"missing --in", {"render", "@mock", "--out", "@out"}, "", 2, "needs --in"},
        {"unknown option",
         {"render", "@mock", "--in", "@in", "--out", "@out", "--colour"},
         "",
         2,
         "unknown option '--colour'"},
        {"instance creation fails",
         {"render", "@mock", "--in", "@in", "--out", "@out"},
         "fail-create",
         1,
         "failed to create an instance"},
        {"info: instance creation fails", {"info", "@mock"}, "fail-create", 1, "failed to create an instance"},
        {"initialise fails", {"info", "@mock"}, "fail-init", 1, "failed to initialise"},
        {"no information record", {"info", "@mock"}, "no-info", 1, "no information record"},
        {"absurd parameter count", {"info", "@mock"}, "many-params", 1, "claims 5000000 parameters"},
        {"parameter without a name", {"info", "@mock"}, "null-name", 1, "no name for parameter 1"},
        {"drawing fails",
         {"render", "@mock", "--in", "@in", "--out", "@out"},
         "fail-draw",
         1,
         "failed to draw the frame (code 17) at frame 1"},
        {"more parameter events than room",
         {"render", "@mock", "--in", "@in", "--out", "@out"},
         "events-overflow",
         1,
         "plugin reported 5 parameter events for a buffer of 4 (code 46) at frame 1"},
        {"events written past the buffer",
         {"render", "@mock", "--in", "@in", "--out", "@out"},
         "events-overrun",
         1,
         "plugin wrote past the 4 parameter events of the host's buffer (code 46) at frame 1"},
        {"event buffer pointer overwritten",
         {"render", "@mock", "--in", "@in", "--out", "@out"},
         "events-pointer",
         1,
         "plugin changed the event buffer's address in its answer to code 46 (the host owns it) at frame 1"},
        {"picture file of endless zeros",
         {"render", "@mock", "--in", "/dev/zero", "--out", "@out"},
         "",
         1,
         "image '/dev/zero' is larger than 128 MiB, the most fxhost reads"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args;
        // A placeholder is replaced only when it is the whole argument; anything else, such as
        // "out%s%n.png", goes through unchanged.
        for (const std::string& a : c.args)
            args.push_back(a == "@mock" ? PINPRINT_MOCK_PLUGIN_PATH : a == "@in" ? picture : a == "@out" ? dir + "/out.png" : a);
        std::vector<std::string> env;
        // Without a behaviour the variable is not passed at all, which leaves the mock at its
        // normal conduct.
        if (!c.env.empty()) env.push_back("FXHOST_MOCK=" + c.env);
        const RunResult r = runFxhost(args, env);
        // A process killed by a signal is checked apart from the exit code, so a crash cannot pass
        // for a refusal.
        EXPECT_EQ(r.signal, 0) << e2e::describe(r);
        EXPECT_EQ(r.exitCode, c.exitCode) << e2e::describe(r);
        // Exactly one error line, and it names the problem.
        const size_t at = r.err.find("fxhost: error: ");
        // Fatal, since the substr below would throw on a position of npos. It ends the whole test,
        // so the rows after this one are not run.
        ASSERT_NE(at, std::string::npos) << e2e::describe(r);
        // Starting one character further on skips the match just found, so a hit here is a second
        // error line.
        EXPECT_EQ(r.err.find("fxhost: error: ", at + 1), std::string::npos) << e2e::describe(r);
        // The length runs from the match to the end of its line. With no newline after it, find
        // gives npos, the length is still larger than what is left, and substr takes the rest of
        // the text.
        const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
        EXPECT_NE(line.find(c.fragment), std::string::npos) << "line: " << line;
        // The rows share this output name and nothing removes the file between them, so a row that
        // wrongly writes it makes the rows after it fail here as well. Look at the first failing
        // row.
        EXPECT_FALSE(fs::exists(dir + "/out.png"));
    }
}

// Covers both outcomes: the plugin's log lines must come through when it refuses to work and also
// when the render succeeds.
TEST_F(FxhostCli, PluginLogLinesReachStderr) {
    const RunResult refused = runFxhost({"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", picture, "--out", dir + "/o.png"},
                                        {"FXHOST_MOCK=fail-create"});
    EXPECT_NE(refused.err.find("[plugin] mock: refusing to create an instance"), std::string::npos)
        << e2e::describe(refused);
    const RunResult ok = runFxhost({"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", picture, "--out", dir + "/o.png",
                                    "--size", "40x30"});
    // The mock reports the size it was given. It must be the 40x30 asked for with --size and not
    // the 24x18 of the picture.
    EXPECT_NE(ok.err.find("[plugin] mock: instance 40x30"), std::string::npos) << e2e::describe(ok);
}

// "Mock Passthrough" is 16 characters, the full width of the name field in FFGL's information
// record, so no zero byte ends it there. A reader that looks for one would run on into the bytes
// behind it, which the check for TRAILING would show.
TEST_F(FxhostCli, InfoReadsTheNameFieldWithoutRunningPastIt) {
    const RunResult r = runFxhost({"info", PINPRINT_MOCK_PLUGIN_PATH});
    ASSERT_EQ(r.exitCode, 0) << e2e::describe(r);
    // The newline in the expected text matters: it pins the end of the name, so extra characters
    // after it fail the match.
    EXPECT_NE(r.out.find("name         Mock Passthrough\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("TRAILING"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("id           Mk01\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("version      3.7\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("parameters   3\n"), std::string::npos) << r.out;
    // Display text asked from a live instance at the default 0.5.
    EXPECT_NE(r.out.find("\"Gain\"  standard (10)  default 0.5  range 0..1  group \"Look\"  shows \"50 %\""),
              std::string::npos)
        << r.out;
    // Options count from 0, so "Diamond" is the third after "A" and "B".
    EXPECT_NE(r.out.find("option 2 \"Diamond\""), std::string::npos) << r.out;

    // The same plugin asked again in JSON form. The fragments are matched as text, spacing and key
    // order included, so a change of layout fails here even if the data is the same.
    const RunResult j = runFxhost({"info", PINPRINT_MOCK_PLUGIN_PATH, "--json"});
    ASSERT_EQ(j.exitCode, 0) << e2e::describe(j);
    EXPECT_NE(j.out.find("\"name\": \"Mock Passthrough\","), std::string::npos) << j.out;
    EXPECT_NE(j.out.find("{\"index\": 2, \"name\": \"Bright = Big\", \"type\": 0, \"typeName\": \"boolean\", "
                         "\"default\": 1, \"group\": \"\""),
              std::string::npos)
        << j.out;
    EXPECT_NE(j.out.find("\"options\": [{\"text\": \"A\", \"value\": 0}, {\"text\": \"B\", \"value\": 1}"),
              std::string::npos)
        << j.out;
}

// The mock copies its input: what comes back must be the picture itself, up to
// the rounding of premultiplying and dividing back, in the same orientation,
// also when the picture sits in a larger texture.
TEST_F(FxhostCli, RenderRoundTripsThePicture) {
    // Made afresh and not loaded from the file: the pattern must be the same on each call with the
    // same size, as the fixture saved its picture from another call.
    const fxhost::Image src = e2e::testPattern(24, 18);
    // In the second run the 24x18 picture fills only part of a 64x32 texture: 24 / 64 = 0.375 of
    // its width and 18 / 32 = 0.5625 of its height. The result must still be 24x18 and hold the
    // same pixels, with nothing of the padding.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{},
                                                  std::vector<std::string>{"--texture-pad", "64x32"}}) {
        SCOPED_TRACE(extra.empty() ? "exact texture" : "padded texture");
        std::vector<std::string> args{"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", picture, "--out", dir + "/rt.png"};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = runFxhost(args);
        ASSERT_EQ(r.exitCode, 0) << e2e::describe(r);
        EXPECT_NE(r.err.find("the plugin's frame call (code 17) median "), std::string::npos) << r.err;
        fxhost::Image out;
        std::string why;
        ASSERT_TRUE(fxhost::loadImage(dir + "/rt.png", out, why)) << why;
        ASSERT_EQ(out.width, 24);
        ASSERT_EQ(out.height, 18);
        for (int y = 0; y < 18; ++y)
            for (int x = 0; x < 24; ++x)
                for (int ch = 0; ch < 4; ++ch) {
                    // Byte position in tightly packed RGBA rows. For x=2, y=1, channel 1 it is (1
                    // * 24 + 2) * 4 + 1 = 105; taking the channel off and adding 3 gives 107, the
                    // alpha of the same pixel.
                    const size_t i = (static_cast<size_t>(y) * 24 + static_cast<size_t>(x)) * 4 + static_cast<size_t>(ch);
                    const int a = src.rgba[i - static_cast<size_t>(ch) + 3];
                    // Alpha itself is not premultiplied, so it must come back unchanged; the
                    // colours are expected after both roundings. The comparison is exact, so a
                    // flipped or shifted picture shows at once.
                    const int want = ch == 3 ? a : roundTrip(src.rgba[i], a);
                    ASSERT_EQ(out.rgba[i], want) << "at x=" << x << " y=" << y << " channel " << ch;
                }
    }
}

// The timing line gives the plugin's frame call and the driver's finishing
// of the frame apart; on a driver that draws on the CPU (as the driver's own
// name, reported with --gl-debug, says) one more line says that both
// include the driver's rendering.
TEST_F(FxhostCli, TimingLineSeparatesTheFrameCallFromTheDriver) {
    // With --only-last a single picture is written, yet the timing line must count all three
    // frames drawn.
    const RunResult r = runFxhost({"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", picture, "--out", dir + "/t.png",
                                   "--frames", "3", "--only-last"});
    ASSERT_EQ(r.exitCode, 0) << e2e::describe(r);
    const std::string timing = "fxhost: 3 frame(s) 24x18: the plugin's frame call (code 17) median ";
    const size_t at = r.err.find(timing);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_NE(line.find(" ms; the driver finishing it (glFinish) median "), std::string::npos) << line;
    EXPECT_NE(line.find(" ms; wall "), std::string::npos) << line;
    // "fxhost: GL <version> / <renderer>", printed by --gl-debug.
    const size_t gl = r.err.find("fxhost: GL ");
    ASSERT_NE(gl, std::string::npos) << r.err;
    // Searching from the GL line on passes over any " / " printed earlier in the output.
    const size_t slash = r.err.find(" / ", gl);
    ASSERT_NE(slash, std::string::npos) << r.err;
    // The 3 is the length of " / ", skipped at the start and taken off the length, so the name
    // ends just before the newline.
    const std::string renderer = r.err.substr(slash + 3, r.err.find('\n', slash) - slash - 3);
    bool software = false;
    // Mesa's drivers that render on the CPU. The name is searched for anywhere in the renderer
    // text, since the driver adds details after it.
    for (const char* name : {"llvmpipe", "softpipe", "lavapipe"})
        software = software || renderer.find(name) != std::string::npos;
    const std::string note = "fxhost: GL renderer \"" + renderer +
                             "\" draws on the CPU: both times include the driver's own rendering, which a GPU would "
                             "do beside the CPU; they are not the plugin's cost in a host on a GPU\n";
    // Holds in both directions: the note must be there on a CPU driver and must be missing on any
    // other, so the test is meaningful on either kind of machine.
    EXPECT_EQ(r.err.find(note) != std::string::npos, software) << "renderer " << renderer << "\n" << r.err;
}

// The parameter "Bright = Big" has an equals sign in its own name, so "Bright = Big=0" must not be
// split at the first one. Mode is given by its option text, and the colour of the frame shows that
// the plugin received the matching value.
TEST_F(FxhostCli, OptionTextReachesThePlugin) {
    // Mode "B" makes the mock fill the frame with opaque blue.
    const RunResult r = runFxhost({"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", picture, "--out", dir + "/b.png",
                                   "--set", "Mode=B", "--set", "Bright = Big=0", "--size", "5x3"});
    ASSERT_EQ(r.exitCode, 0) << e2e::describe(r);
    fxhost::Image out;
    std::string why;
    ASSERT_TRUE(fxhost::loadImage(dir + "/b.png", out, why)) << why;
    ASSERT_EQ(out.width, 5);
    ASSERT_EQ(out.height, 3);
    // One step is one RGBA pixel of four bytes, so i / 4 in the messages is the pixel's number,
    // counted along the rows.
    for (size_t i = 0; i < out.rgba.size(); i += 4) {
        ASSERT_EQ(out.rgba[i + 0], 0) << "pixel " << i / 4;
        ASSERT_EQ(out.rgba[i + 2], 255) << "pixel " << i / 4;
        ASSERT_EQ(out.rgba[i + 3], 255) << "pixel " << i / 4;
    }
}

TEST_F(FxhostCli, SequencesNumberTheirFiles) {
    // The arguments of one way to name output files, the files it must make, and names that would
    // appear if it had been taken for another way.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;
        std::vector<std::string> absent;
    };
    // A plain name gets "_0001" and so on before its extension, counted from 1; a %03d pattern
    // sets its own width; --only-last writes a single file under the plain name; and "%%" in a
    // pattern stands for one percent sign, so "100%%_%d.png" gives "100%_1.png".
    const std::vector<Case> cases = {
        {{"--frames", "3", "--out", dir + "/seq.png"}, {"seq_0001.png", "seq_0002.png", "seq_0003.png"}, {"seq.png"}},
        {{"--frames", "2", "--fps", "30", "--out", dir + "/f%03d.png"}, {"f001.png", "f002.png"}, {"f000.png"}},
        {{"--frames", "3", "--only-last", "--out", dir + "/last.png"}, {"last.png"}, {"last_0001.png"}},
        {{"--frames", "2", "--realtime", "--fps", "50", "--out", dir + "/100%%_%d.png"}, {"100%_1.png", "100%_2.png"},
         {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", picture, "--size", "8x8"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The last argument is the output path in each row, so it serves as the label. Keep --out
        // at the end of new rows.
        SCOPED_TRACE(args.back());
        const RunResult r = runFxhost(args);
        ASSERT_EQ(r.exitCode, 0) << e2e::describe(r);
        for (const auto& f : c.expected) EXPECT_TRUE(fs::exists(dir + "/" + f)) << f;
        for (const auto& f : c.absent) EXPECT_FALSE(fs::exists(dir + "/" + f)) << f;
    }
}

// A host calls, on every frame: host time (code 20), tempo (38), the frame
// itself (17), then it polls parameter events (46) and each parameter's
// visibility (45; the mock has three parameters).
TEST_F(FxhostCli, DrivesEachFrameInTheHostsOrder) {
    // Two frames, because one would not show that the whole round of calls is repeated in the same
    // order.
    const RunResult r = runFxhost(
        {"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", picture, "--out", dir + "/o.png", "--frames", "2", "--only-last"},
        {"FXHOST_MOCK=trace-calls"});
    ASSERT_EQ(r.exitCode, 0) << e2e::describe(r);
    std::string calls;
    const std::string tag = "[plugin] mock: code ";
    // Collects what follows the tag up to the end of its line, with a space after each: lines
    // ending in "code 20" and "code 38" become "20 38 ". Searching on from at + 1 finds the next
    // tag.
    for (size_t at = r.err.find(tag); at != std::string::npos; at = r.err.find(tag, at + 1))
        calls += r.err.substr(at + tag.size(), r.err.find('\n', at) - at - tag.size()) + " ";
    // Comparing the whole text catches a missing call, an extra one and a changed order alike,
    // calls outside the frame loop included.
    EXPECT_EQ(calls, "20 38 17 46 45 45 45 20 38 17 46 45 45 45 ") << r.err;
}

// A write that fails (full disk, file-size limit, closed standard output)
// is an error with one line, a non-zero exit and no partial file left. A PNG
// sequence keeps the frames written before the failure and says how many.
TEST_F(FxhostCli, FailedWritesAreErrors) {
    // One way for a write to fail. The shell text sets up the condition, the arguments say what to
    // write, and the last three fields say what must be gone, what must remain and what the error
    // line must read.
    struct Case {
        const char* label;
        // The exec makes fxhost take the shell's place, so that the signal and exit code seen by
        // the test are its own and not the shell's. With "&&" before it, fxhost is not started if
        // the link could not be made.
        std::string shell;  // how sh runs fxhost ("$0" "$@" is fxhost and its arguments)
        std::vector<std::string> args;
        std::string partial;  // a file that must not be left behind, or empty
        std::string kept;     // a file that must be left, or empty
        std::string line;     // the error line after "fxhost: error: "
    };
    // A named path because the row needs it three times: as the output, as the file that must not
    // be left, and inside the error text.
    const std::string big = dir + "/big.png";
    const std::string full = dir + "/full.png";
    // /dev/full accepts being opened and fails each write with "No space left on device", so a
    // link to it under the output's name acts as a full disk. Linking only s_0002.png lets the
    // first frame of the sequence succeed and the second fail.
    const std::vector<Case> cases = {
        {"disk full",
         "ln -s /dev/full \"" + full + "\" && exec \"$0\" \"$@\"",
         {"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", picture, "--out", full, "--frames", "2", "--only-last"},
         "",
         "",
         "cannot write '" + full + "': No space left on device"},
        // 200 x 150 of the test pattern is far more than the limit's one block.
        {"file-size limit",
         "ulimit -f 1; exec \"$0\" \"$@\"",
         {"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", picture, "--out", big, "--size", "200x150"},
         big,
         "",
         "cannot write '" + big + "': File too large"},
        {"standard output full",
         "exec \"$0\" \"$@\" > /dev/full",
         {"info", PINPRINT_MOCK_PLUGIN_PATH},
         "",
         "",
         "cannot write to standard output: No space left on device"},
        // The disk is full from the sequence's second frame on: its file is the full device.
        {"sequence, disk full at frame 2",
         "ln -s /dev/full \"" + dir + "/s_0002.png\" && exec \"$0\" \"$@\"",
         {"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", picture, "--out", dir + "/s.png", "--frames", "3"},
         "",
         dir + "/s_0001.png",
         "cannot write '" + dir + "/s_0002.png': No space left on device; the 1 frame written before it is kept"},
        {"sequence, file-size limit from frame 1",
         "ulimit -f 1; exec \"$0\" \"$@\"",
         {"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", picture, "--out", dir + "/t.png", "--frames", "2", "--size",
          "200x150"},
         dir + "/t_0001.png",
         "",
         "cannot write '" + dir + "/t_0001.png': File too large; no frame of the sequence was written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // After "-c" and the script, sh takes the next argument as $0 and the rest as $@, so the
        // path of fxhost must come directly before its arguments.
        std::vector<std::string> argv{"/bin/sh", "-c", c.shell, PINPRINT_FXHOST_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = e2e::runCommand(argv);
        // Going over a file-size limit sends SIGXFSZ, which by default kills the process.
        // Reporting "File too large" with a normal exit is possible only if that signal does not
        // take its default action in fxhost.
        EXPECT_EQ(r.signal, 0) << e2e::describe(r);
        EXPECT_EQ(r.exitCode, 1) << e2e::describe(r);
        const size_t at = r.err.find("fxhost: error: ");
        ASSERT_NE(at, std::string::npos) << e2e::describe(r);
        EXPECT_EQ(r.err.find("fxhost: error: ", at + 1), std::string::npos) << e2e::describe(r);
        // The full line is compared here and not a fragment, so anything added after the reason is
        // a failure.
        EXPECT_EQ(r.err.substr(at, r.err.find('\n', at) - at), "fxhost: error: " + c.line);
        // An empty name means that the row has nothing to check; without this test the path ""
        // would be looked up as if it were a file.
        if (!c.partial.empty()) {
            EXPECT_FALSE(fs::exists(c.partial));
        }
        if (!c.kept.empty()) {
            EXPECT_TRUE(fs::exists(c.kept));
        }
    }
    // In the sequence that fails at frame 2, a third file would mean that rendering continued past
    // the error. No other row writes files of this name.
    EXPECT_FALSE(fs::exists(dir + "/s_0003.png")) << "the sequence went on after the failure";
    // The device is still there: only a plain file is ever removed.
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// Pictures are refused by their file length and by the pixel count their
// header claims, before the file is read whole or a pixel is decoded.
TEST_F(FxhostCli, RefusesOversizedPictures) {
    // PNG stores its numbers with the highest byte first. 100000 is 0x000186A0 and becomes the
    // bytes 00 01 86 A0; each cast keeps the lowest eight bits of the shifted value.
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // PNG signature and a header chunk (8-bit RGBA); stb reads no further for the size.
    auto pngHeader = [&](uint32_t w, uint32_t h) {
        // The lengths given to std::string are needed where the bytes contain zeros, since a plain
        // literal would end at the first one. The 13 is the size of the header chunk's data: 4
        // bytes of width, 4 of height and the 5 that follow. The checksums are left at zero and
        // there is no picture data at all.
        return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) +
               std::string("\x08\x06\x00\x00\x00", 5) + be32(0) + be32(0) + "IEND" + be32(0);
    };
    // JPEG start of image and a baseline frame header, one grey component.
    auto jpegHeader = [](unsigned w, unsigned h) {
        // The height comes before the width in a JPEG frame header, each in two bytes with the
        // high one first: 6000 is 17 70 and 12000 is 2E E0. Two bytes hold at most 65535, so
        // larger sides cannot be written with this helper.
        return std::string("\xFF\xD8\xFF\xC0\x00\x0B\x08", 7) + static_cast<char>(h >> 8) + static_cast<char>(h) +
               static_cast<char>(w >> 8) + static_cast<char>(w) + std::string("\x01\x01\x11\x00", 4);
    };
    struct Case {
        const char* label;
        // Empty bytes choose the other way of making the file in the loop below, so a truly empty
        // file cannot be a row of this table.
        std::string bytes;  // file contents; empty: a sparse 200 MiB file
        const char* fragment;
    };
    // The rows reach different limits. 100000 breaks the limit on one side; 9000 is within 16384,
    // but 9000 * 9000 = 81000000 is more than the 67108864 pixels allowed, and so is 12000 * 6000
    // = 72000000. The last row is refused by its length alone.
    const std::vector<Case> cases = {
        {"PNG of 100000 x 100000", pngHeader(100000, 100000), "is 100000x100000, outside 1..16384"},
        {"PNG of 9000 x 9000", pngHeader(9000, 9000),
         "is 9000x9000 (81000000 pixels), more than the 67108864 fxhost decodes"},
        {"JPEG of 12000 x 6000", jpegHeader(12000, 6000),
         "is 12000x6000 (72000000 pixels), more than the 67108864 fxhost decodes"},
        {"file of 200 MiB", "", "is larger than 128 MiB, the most fxhost reads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = dir + "/huge.img";
        if (c.bytes.empty()) {
            // Creates the file with no content first, because resize_file works only on a file
            // that exists.
            std::ofstream(file).close();
            // 200u << 20 is 209715200 bytes, above the limit of 128 MiB (134217728). Growing the
            // file writes no data, so on a file system with sparse files it takes next to no
            // space.
            fs::resize_file(file, 200u << 20);
        } else {
            // The stream is a temporary that closes at the end of the statement, so the bytes are
            // in the file before fxhost starts.
            std::ofstream(file, std::ios::binary) << c.bytes;
        }
        const RunResult r = runFxhost({"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", file, "--out", dir + "/out.png"});
        EXPECT_EQ(r.exitCode, 1) << e2e::describe(r);
        EXPECT_NE(r.err.find("fxhost: error: image '" + file + "' " + c.fragment), std::string::npos)
            << e2e::describe(r);
        EXPECT_FALSE(fs::exists(dir + "/out.png"));
        fs::remove(file);
    }
}

// A plugin named by its bare file name is the file in the current folder,
// not a search of the library path.
TEST_F(FxhostCli, FindsAPluginByBareNameInTheCurrentFolder) {
    // Split into folder and name so that the command can be started in the plugin's folder with
    // the name alone. The dynamic loader does not look in the current folder for a name without a
    // slash, so passing the name straight on would not find the file.
    const fs::path plugin(PINPRINT_MOCK_PLUGIN_PATH);
    const std::string folder = plugin.parent_path().string(), name = plugin.filename().string();
    RunResult r = runFxhost({"info", name}, {}, folder);
    EXPECT_EQ(r.exitCode, 0) << e2e::describe(r);
    EXPECT_NE(r.out.find("name         Mock Passthrough\n"), std::string::npos) << r.out;
    // The paths of the picture and the output are used from another working folder here, so the
    // scratch folder's path has to be absolute.
    r = runFxhost({"render", name, "--in", picture, "--out", dir + "/bare.png"}, {}, folder);
    EXPECT_EQ(r.exitCode, 0) << e2e::describe(r);
    EXPECT_TRUE(fs::exists(dir + "/bare.png"));
}

// An output that cannot be written is refused before the plugin is even
// loaded: one error line and exit status 2, no frame drawn (the mock traces
// every call it gets), nothing written anywhere.
TEST_F(FxhostCli, RefusesABadOutputBeforeRendering) {
    // Two messages share this text. One uses it whole; the other puts "it writes" before
    // formats.substr(13), which drops the 13 characters of "fxhost writes" and goes on with "
    // .png".
    const std::string formats =
        "fxhost writes .png (a picture; a numbered sequence with --frames), .mp4, .m4v, .mkv (H.264 movies) and .mov "
        "(H.264, or ProRes 4444 when the frames have transparency or with --alpha)";
    struct Case {
        std::string out;
        std::vector<std::string> extra;
        std::string line;  // the whole of stderr
    };
    // Not const, because one more row is added below when the test does not run as root.
    std::vector<Case> cases = {
        {dir + "/o.gif",
         {},
         "--out '" + dir + "/o.gif': fxhost cannot write .gif files; it writes" + formats.substr(13)},
        {dir + "/o.GIF",
         {"--frames", "3"},
         "--out '" + dir + "/o.GIF': fxhost cannot write .GIF files; it writes" + formats.substr(13)},
        {dir + "/noextension", {}, "--out '" + dir + "/noextension' names no file format; " + formats},
        {dir + "/", {}, "--out '" + dir + "/': it is a folder: give a file name in it, such as '" + dir + "/out.png'"},
        {dir, {}, "--out '" + dir + "': it is a folder: give a file name in it, such as '" + dir + "/out.png'"},
        {dir + "/missing/a.png",
         {},
         "--out '" + dir + "/missing/a.png': the folder '" + dir + "/missing' does not exist"},
        {dir + "/missing/s.png",
         {"--frames", "3"},
         "--out '" + dir + "/missing/s.png': the folder '" + dir + "/missing' does not exist"},
        {dir + "/missing/m.mp4",
         {},
         "--out '" + dir + "/missing/m.mp4': the folder '" + dir + "/missing' does not exist"},
        {dir + "/in.png/a.png", {}, "--out '" + dir + "/in.png/a.png': '" + dir + "/in.png' is not a folder"},
        {dir + "/m.mp4",
         {"--alpha"},
         "--alpha: an H.264 movie (.mp4) keeps no alpha; write a .mov (ProRes 4444) or .png"},
        // sysfs takes no new files, whoever asks (root included).
        {"/sys/out.png", {}, "--out '/sys/out.png': cannot write '/sys/out.png': "},
    };
    // Root may write into a folder whatever its permission bits say, so the row would not be
    // refused for that user.
    if (geteuid() != 0) {
        fs::create_directory(dir + "/locked");
        // Write permission is what is missing. Read and execute have to stay, since the check
        // after each row walks through all folders, this one included. The folder stays empty, so
        // the fixture can still remove it.
        fs::permissions(dir + "/locked", fs::perms::owner_read | fs::perms::owner_exec);
        cases.push_back(
            {dir + "/locked/s%03d.png",
             {"--frames", "2"},
             "--out '" + dir + "/locked/s%03d.png': cannot write '" + dir + "/locked/s001.png': Permission denied"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        std::vector<std::string> args{"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", picture, "--out", c.out};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // With tracing on, a call into the plugin adds a line to standard error, which would break
        // the count of one line below. That is how the test knows that no frame was drawn.
        const RunResult r = runFxhost(args, {"FXHOST_MOCK=trace-calls"});
        EXPECT_EQ(r.exitCode, 2) << e2e::describe(r);
        // With a start position of 0, rfind can match only at the beginning, so this is a test for
        // a prefix. It lets a row leave the end open, as the /sys row does, where the system's
        // reason follows the colon.
        EXPECT_EQ(r.err.rfind("fxhost: error: " + c.line, 0), 0u) << e2e::describe(r);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line\n" << r.err;
        std::vector<std::string> left;
        // Folders are passed over, so the locked folder made above does not count as something
        // written.
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (!e.is_directory()) left.push_back(e.path().string());
        // The input picture must be the single file left after each row. This also finds temporary
        // files and output under an unexpected name, which a check for one path would miss.
        EXPECT_EQ(left, (std::vector<std::string>{picture})) << "written: " << (left.size() > 1 ? left.back() : "");
    }
    // This path lies outside the scratch folder, so the walk above cannot see it.
    EXPECT_FALSE(fs::exists("/sys/out.png"));
    // A name in any case is still a known format.
    const RunResult r = runFxhost({"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", picture, "--out", dir + "/ok.PNG"});
    EXPECT_EQ(r.exitCode, 0) << e2e::describe(r);
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
}

// A bar phase outside 0..1 is taken by its fraction, and said so.
TEST_F(FxhostCli, WarnsOfABarPhaseOutsideZeroToOne) {
    struct Case {
        const char* phase;
        const char* warning;  // the warning line after "fxhost: warning: ", or none
    };
    // The fraction is counted upwards from the next lower whole number, so -0.25 becomes 0.75 and
    // not 0.25, and 5 becomes 0. Both ends of the range belong to it: 0 and 1 are taken without a
    // warning.
    const std::vector<Case> cases = {
        {"5", "--phase 5 is outside 0..1: the bar starts at phase 0, its fraction"},
        {"1.25", "--phase 1.25 is outside 0..1: the bar starts at phase 0.25, its fraction"},
        {"-0.25", "--phase -0.25 is outside 0..1: the bar starts at phase 0.75, its fraction"},
        {"0", nullptr},
        {"0.5", nullptr},
        {"1", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        const RunResult r = runFxhost(
            {"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", picture, "--out", dir + "/p.png", "--phase", c.phase});
        EXPECT_EQ(r.exitCode, 0) << e2e::describe(r);
        if (c.warning) {
            EXPECT_NE(r.err.find(std::string("fxhost: warning: ") + c.warning + "\n"), std::string::npos) << r.err;
            // The first and the last match are at the same place only when there is exactly one
            // warning. Other tables here use the same comparison.
            EXPECT_EQ(r.err.find("fxhost: warning: "), r.err.rfind("fxhost: warning: ")) << "one line\n" << r.err;
        } else {
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        }
    }
}

// A picture of four opaque quadrants, file layout (rows top-down): red top
// left, green top right, blue bottom left, white bottom right.
fxhost::Image quadrants(int width, int height) {
    fxhost::Image img;
    img.width = width;
    img.height = height;
    // Four bytes for each pixel in unpadded rows, zeroed here and then filled completely by the
    // loops.
    img.rgba.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Doubling the coordinate avoids halving the size: with a width of 20, x=10 is the
            // first column on the right; with an odd width of 3 the middle column still counts as
            // left.
            const bool right = 2 * x >= width, bottom = 2 * y >= height;
            uint8_t* p = &img.rgba[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
            // Red is on when both flags agree, which holds for the red top left and the white
            // bottom right. Green follows the right half and blue the lower half, so both join the
            // red in the white corner. Four different colours make any flip or turn visible.
            p[0] = right == bottom ? 255 : 0;
            p[1] = right ? 255 : 0;
            p[2] = bottom ? 255 : 0;
            p[3] = 255;
        }
    return img;
}

// The mock copies its input: where the picture's quadrants and the bars land
// in the output shows what the host handed over. Expected positions come
// from the scale factor of each mode (the smaller of the two side ratios for
// contain, the larger for cover, each ratio apart for stretch), the picture
// centred; pixels within 1.5 pixels of an edge or a quadrant border (and
// the width of filtering) are not judged, since a border may fall inside a
// pixel.
TEST_F(FxhostCli, FitPlacesThePictureAsAsked) {
    // Picture size, frame size and mode of one placement. The pixel positions are not listed; the
    // loop works them out from these numbers.
    struct Case {
        int w, h, outW, outH;
        const char* fit;   // nullptr: the default
        std::string line;  // the line that says what happened to the shape, or empty
    };
    // In the first row the side ratios are 96 / 20 = 4.8 and 54 / 40 = 1.35. Contain takes 1.35
    // and gives 27x54; cover takes 4.8 and gives 96x192, of which 138 of 192 rows, or 72 %, are
    // cut off. "STRETCH" also shows that the mode may be written in capitals. The last two rows
    // keep the picture's shape, so no line is expected.
    const std::vector<Case> cases = {
        {20, 40, 96, 54, nullptr,
         "fxhost: the 20x40 picture is fitted into the 96x54 frame (--fit contain): scaled to 27x54, with black bars "
         "left and right"},
        {20, 40, 96, 54, "cover",
         "fxhost: the 20x40 picture fills the 96x54 frame (--fit cover): scaled to 96x192, 72 % of it cut off above "
         "and below"},
        {20, 40, 96, 54, "STRETCH",
         "fxhost: warning: the 20x40 picture is stretched to the 96x54 frame (--fit stretch), which changes its "
         "shape; --fit contain or cover keep it"},
        {60, 20, 40, 40, "contain",
         "fxhost: the 60x20 picture is fitted into the 40x40 frame (--fit contain): scaled to 40x13, with black bars "
         "above and below"},
        {60, 20, 40, 40, "cover",
         "fxhost: the 60x20 picture fills the 40x40 frame (--fit cover): scaled to 120x40, 67 % of it cut off left "
         "and right"},
        {60, 20, 54, 96, "contain",
         "fxhost: the 60x20 picture is fitted into the 54x96 frame (--fit contain): scaled to 54x18, with black bars "
         "above and below"},
        {40, 30, 80, 60, "cover", ""},
        {40, 30, 80, 60, nullptr, ""},
    };
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.w) + "x" + std::to_string(c.h) + " into " + std::to_string(c.outW) +
                                  "x" + std::to_string(c.outH) + " " + (c.fit ? c.fit : "(default)");
        SCOPED_TRACE(label);
        std::string why;
        const std::string in = dir + "/q.png", out = dir + "/fit.png";
        ASSERT_TRUE(fxhost::savePng(in, quadrants(c.w, c.h), why)) << why;
        std::vector<std::string> args{"render", PINPRINT_MOCK_PLUGIN_PATH,
                                      "--in",   in,
                                      "--out",  out,
                                      "--size", std::to_string(c.outW) + "x" + std::to_string(c.outH)};
        // For nullptr the option is left out altogether, so those rows test fxhost's own default.
        if (c.fit) args.insert(args.end(), {"--fit", c.fit});
        const RunResult r = runFxhost(args);
        ASSERT_EQ(r.exitCode, 0) << e2e::describe(r);
        if (c.line.empty()) {
            // Each of the lines about shape in the table contains the word with spaces around it,
            // so finding none means that no such line was printed.
            EXPECT_EQ(r.err.find(" picture "), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find(c.line + "\n"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find(" picture "), r.err.rfind(" picture ")) << "one line\n" << r.err;
        }
        fxhost::Image img;
        ASSERT_TRUE(fxhost::loadImage(out, img, why)) << why;
        ASSERT_EQ(img.width, c.outW);
        ASSERT_EQ(img.height, c.outH);
        // How many output pixels one picture pixel would cover if its width, or its height, alone
        // had to fit the frame.
        const double rx = static_cast<double>(c.outW) / c.w, ry = static_cast<double>(c.outH) / c.h;
        const std::string mode = c.fit ? c.fit : "contain";
        // Compared with the exact spellings used in the table. A new row with "stretch" in small
        // letters would be computed here as contain, so extend this line with it.
        const bool stretch = mode == "STRETCH";
        const double sx = stretch ? rx : mode == "cover" ? std::max(rx, ry) : std::min(rx, ry);
        const double sy = stretch ? ry : sx;
        // Offset of the scaled picture in the frame. It is positive where there are bars and
        // negative where the picture is cut off: 20x40 into 96x54 gives (96 - 27) / 2 = 34.5 for
        // contain, and (54 - 192) / 2 = -69 at the top for cover.
        const double left = (c.outW - c.w * sx) / 2, top = (c.outH - c.h * sy) / 2;
        const fxhost::Image src = quadrants(c.w, c.h);
        // Linear filtering blends the two texels beside a quadrant border
        // over one texel's width, `scale` pixels.
        auto nearLine = [](double at, double start, double size, double scale) {
            // The three terms are the picture's near edge, its far edge and the middle, where the
            // quadrants meet. With the 20x40 picture covering 96 columns at a scale of 4.8, the
            // middle is at 48 and pixels closer than 1.5 + 2.4 = 3.9 to it are left out.
            return std::abs(at - start) < 1.5 || std::abs(at - start - size) < 1.5 ||
                   std::abs(at - start - size / 2) < 1.5 + scale / 2;
        };
        int judged = 0;
        for (int y = 0; y < c.outH; ++y)
            for (int x = 0; x < c.outW; ++x) {
                // Pixels are judged at their centres, half a pixel in from their corner.
                const double cx = x + 0.5, cy = y + 0.5;
                if (nearLine(cx, left, c.w * sx, sx) || nearLine(cy, top, c.h * sy, sy)) continue;
                // Maps the output pixel back into the picture. In the first row x=40 gives (40.5 -
                // 34.5) / 1.35 = 4.44, so column 4 of the picture is expected there.
                const double u = (cx - left) / sx, v = (cy - top) / sy;
                // Anything that maps outside the picture must be a bar. This is decided before u
                // and v are converted to size_t below, since a negative value has no valid
                // conversion.
                const bool bar = u < 0 || v < 0 || u >= c.w || v >= c.h;
                const uint8_t* got =
                    &img.rgba[(static_cast<size_t>(y) * static_cast<size_t>(c.outW) + static_cast<size_t>(x)) * 4];
                // Null for a bar, where no source pixel exists; the comparison below tests the
                // same flag before it reads through the pointer.
                const uint8_t* want =
                    bar ? nullptr
                        : &src.rgba[(static_cast<size_t>(v) * static_cast<size_t>(c.w) + static_cast<size_t>(u)) * 4];
                // A bar has to be opaque black: 0 in the three colours and 255 in alpha. The
                // picture is opaque too, so no rounding from premultiplying enters and the values
                // must match exactly.
                for (int ch = 0; ch < 4; ++ch)
                    ASSERT_EQ(got[ch], bar ? (ch == 3 ? 255 : 0) : want[ch])
                        << "x=" << x << " y=" << y << " channel " << ch << (bar ? " (a bar)" : " (the picture)");
                ++judged;
            }
        // Guards the test itself: if the margins left out most of the frame, the loops would pass
        // without having compared much. Of the 96x54 = 5184 pixels, more than 2592 must be judged.
        EXPECT_GT(judged, c.outW * c.outH / 2) << "too few pixels judged";
    }
}

// Tells whether an executable of this name can be found in one of the folders of PATH, without
// starting it.
bool onPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    // For "/bin:/usr/bin" the pieces are 0 to 4 and 5 to 13; then start becomes 14, past the
    // length of 13, and the loop ends. The last piece has no colon after it, so the npos of find
    // is cut down to the length.
    for (size_t start = 0; start <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        // Empty pieces, as between two colons, are passed over and are not taken for the current
        // folder.
        if (end > start && access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Frames out to a video and back in again: the count survives, each frame
// becomes one PNG of the video's size, and the file name reaches ffmpeg as
// a name even when it looks like an option.
TEST_F(FxhostCli, VideoThroughFfmpeg) {
    if (!onPath("ffmpeg") || !onPath("ffprobe")) SKIP_OR_FAIL_IN_CI() << "ffmpeg/ffprobe not installed";
    const std::string video = dir + "/-clip.mp4";
    RunResult r = runFxhost({"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", picture, "--out", video, "--frames", "4",
                             "--size", "32x16", "--fps", "25"});
    ASSERT_EQ(r.exitCode, 0) << e2e::describe(r);
    // No --frames here: the length of the video decides how many pictures are written.
    r = runFxhost({"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", video, "--out", dir + "/v.png"});
    ASSERT_EQ(r.exitCode, 0) << e2e::describe(r);
    EXPECT_EQ(r.err.find("Broken pipe"), std::string::npos) << r.err;
    for (int i = 1; i <= 4; ++i) {
        fxhost::Image img;
        std::string why;
        const std::string file = dir + "/v_000" + std::to_string(i) + ".png";
        ASSERT_TRUE(fxhost::loadImage(file, img, why)) << why;
        EXPECT_EQ(img.width, 32);
        EXPECT_EQ(img.height, 16);
    }
    // Together with the loop above, this fixes the count at exactly four frames, with none
    // repeated or invented at the end.
    EXPECT_FALSE(fs::exists(dir + "/v_0005.png"));
    // More frames asked than the video has: said on one line, with the count.
    r = runFxhost({"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", video, "--out", dir + "/more.png", "--frames", "9",
                   "--only-last"});
    ASSERT_EQ(r.exitCode, 0) << e2e::describe(r);
    EXPECT_NE(r.err.find("fxhost: warning: --frames 9, but '" + video + "' has 4 frame(s): 4 rendered\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("fxhost: warning: "), r.err.rfind("fxhost: warning: ")) << "one line\n" << r.err;
    EXPECT_TRUE(fs::exists(dir + "/more.png"));
    // Stopping early must not leave ffmpeg complaining.
    r = runFxhost({"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", video, "--out", dir + "/first.png", "--frames", "1"});
    ASSERT_EQ(r.exitCode, 0) << e2e::describe(r);
    EXPECT_EQ(r.err.find("Broken pipe"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir + "/first.png"));

    r = runFxhost({"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", dir + "/none.mp4", "--out", dir + "/x.png"});
    EXPECT_EQ(r.exitCode, 1) << e2e::describe(r);
    EXPECT_NE(r.err.find("cannot open video"), std::string::npos) << r.err;
    std::ofstream(dir + "/text.mp4") << "not a video";
    r = runFxhost({"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", dir + "/text.mp4", "--out", dir + "/x.png"});
    EXPECT_EQ(r.exitCode, 1) << e2e::describe(r);
    // The whole of standard error is compared, so ffprobe's separate messages must arrive joined
    // by semicolons inside this single line. The wording in the brackets is ffprobe's own.
    EXPECT_EQ(r.err, "fxhost: error: cannot read video '" + dir +
                         "/text.mp4': no usable video stream (ffprobe: moov atom not found; Invalid data found when "
                         "processing input)\n");
    // A 4x4 texture cannot hold the 24x18 picture, and writing a movie in place of a PNG must not
    // change that refusal.
    r = runFxhost(
        {"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", picture, "--out", dir + "/x.mp4", "--texture-pad", "4x4"});
    EXPECT_EQ(r.exitCode, 2) << e2e::describe(r);
}

// Asks ffprobe about the first video stream and returns its answers by name. If ffprobe fails or
// leaves a field out, the entry is simply missing, so callers have to look before they use at().
std::map<std::string, std::string> probeStream(const std::string& file) {
    const RunResult r =
        e2e::runCommand({"/usr/bin/env", "ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                         "stream=codec_name,profile,pix_fmt,width,height", "-of", "default=nw=1", file});
    std::map<std::string, std::string> fields;
    std::istringstream lines(r.out);
    // Each line has the form name=value and is split at its first equals sign: "width=32" becomes
    // the entry "width" with the value "32". Lines without one are ignored.
    for (std::string line; std::getline(lines, line);)
        if (const size_t eq = line.find('='); eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    return fields;
}

// A movie's first frame, decoded by ffmpeg as RGBA bytes.
std::vector<uint8_t> firstFrame(const std::string& file, const std::string& scratch) {
    // A fixed name in the scratch folder, overwritten by -y if present and removed before
    // returning, so that repeated calls do not read each other's data.
    const std::string raw = scratch + "/frame.rgba";
    const RunResult r = e2e::runCommand({"/usr/bin/env", "ffmpeg", "-v", "error", "-y", "-i", file, "-frames:v", "1",
                                         "-f", "rawvideo", "-pix_fmt", "rgba", raw});
    // A non-fatal check, because the fatal kind cannot be used in a function that returns a value.
    // After a failure the result is likely to be empty or short, which the size checks of the
    // callers catch.
    EXPECT_EQ(r.exitCode, 0) << e2e::describe(r);
    std::ifstream f(raw, std::ios::binary);
    // The extra brackets around the first iterator are needed: without them the line would declare
    // a function and not a string.
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    fs::remove(raw);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Keeps the fourth byte of each pixel, giving one value per pixel in row order. For a movie
// without an alpha channel, the conversion to RGBA fills in 255.
std::vector<uint8_t> firstFrameAlpha(const std::string& file, const std::string& scratch) {
    const std::vector<uint8_t> rgba = firstFrame(file, scratch);
    std::vector<uint8_t> alpha;
    for (size_t i = 3; i < rgba.size(); i += 4) alpha.push_back(rgba[i]);
    return alpha;
}

// Movies read back by ffprobe and ffmpeg, not by fxhost: H.264 in 4:2:0 and
// the high profile, which every player plays, with even sides; ProRes 4444
// with its alpha where the frames have transparency (or --alpha asks) and
// the container holds it; a one-line warning where alpha is dropped, and
// the frames composited on black.
TEST_F(FxhostCli, MoviesPlayEverywhereAndKeepAlphaWhereAsked) {
    if (!onPath("ffmpeg") || !onPath("ffprobe")) SKIP_OR_FAIL_IN_CI() << "ffmpeg/ffprobe not installed";
    // One movie to write and what the independent tools must find in it. The first size is that of
    // the picture, the second that of the stream, and they differ where H.264 needs even sides:
    // 33x17 becomes 34x18.
    struct Case {
        std::string out;
        bool transparent;  // the test pattern with its alpha, else with alpha 255
        int w, h;
        std::vector<std::string> extra;
        std::string codec, profile, pixFmt;  // pixFmt: what ffprobe's decoder reports
        int width, height;
        std::string warning;  // the one warning line, or empty for none
        // False for the forced ProRes row as well: its picture is opaque, so its alpha is 255 all
        // over and the format alone shows that the option worked.
        bool alphaKept;       // the decoded alpha is the picture's; else all 255
    };
    const std::string dropped =
        "frame 1 has transparency, which an H.264 movie cannot keep: it is composited on black; ";
    const std::vector<Case> cases = {
        {"o.mp4", false, 32, 16, {}, "h264", "High", "yuv420p", 32, 16, "", false},
        {"odd.mp4",
         false,
         33,
         17,
         {},
         "h264",
         "High",
         "yuv420p",
         34,
         18,
         "H.264 takes even sides only: the 33x17 frames are written as 34x18, the last column and row repeated",
         false},
        {"wide.m4v",
         false,
         33,
         16,
         {},
         "h264",
         "High",
         "yuv420p",
         34,
         16,
         "H.264 takes even sides only: the 33x16 frames are written as 34x16, the last column repeated",
         false},
        {"o.mov", false, 32, 16, {}, "h264", "High", "yuv420p", 32, 16, "", false},
        {"o.mkv", false, 32, 16, {}, "h264", "High", "yuv420p", 32, 16, "", false},
        {"a.mov", true, 33, 17, {}, "prores", "4444", "yuva444p12le", 33, 17, "", true},
        {"forced.mov", false, 32, 16, {"--alpha"}, "prores", "4444", "yuva444p12le", 32, 16, "", false},
        {"a.mp4",
         true,
         32,
         16,
         {},
         "h264",
         "High",
         "yuv420p",
         32,
         16,
         dropped + "for alpha write a .mov (ProRes 4444) or a .png sequence",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        fxhost::Image frame = e2e::testPattern(c.w, c.h);
        // The test pattern comes with varying alpha; setting each fourth byte to 255 makes the
        // same colours opaque.
        if (!c.transparent)
            for (size_t i = 3; i < frame.rgba.size(); i += 4) frame.rgba[i] = 255;
        std::string why;
        ASSERT_TRUE(fxhost::savePng(dir + "/frame.png", frame, why)) << why;
        const std::string out = dir + "/" + c.out;
        std::vector<std::string> args{
            "render", PINPRINT_MOCK_PLUGIN_PATH, "--in", dir + "/frame.png", "--out", out, "--frames", "3"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = runFxhost(args);
        ASSERT_EQ(r.exitCode, 0) << e2e::describe(r);
        if (c.warning.empty()) {
            EXPECT_EQ(r.err.find("fxhost: warning"), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find("fxhost: warning: " + c.warning + "\n"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("fxhost: warning"), r.err.rfind("fxhost: warning")) << "one line\n" << r.err;
        }
        const auto stream = probeStream(out);
        // A missing field is compared as an empty text, so the test fails with a readable
        // difference where at() alone would throw.
        EXPECT_EQ(stream.count("codec_name") ? stream.at("codec_name") : "", c.codec);
        EXPECT_EQ(stream.count("profile") ? stream.at("profile") : "", c.profile);
        EXPECT_EQ(stream.count("pix_fmt") ? stream.at("pix_fmt") : "", c.pixFmt);
        EXPECT_EQ(stream.count("width") ? stream.at("width") : "", std::to_string(c.width));
        EXPECT_EQ(stream.count("height") ? stream.at("height") : "", std::to_string(c.height));
        const std::vector<uint8_t> alpha = firstFrameAlpha(out, dir);
        // Fatal, because the loops below index by the expected size and would read past the end of
        // a shorter frame.
        ASSERT_EQ(alpha.size(), static_cast<size_t>(c.width) * static_cast<size_t>(c.height));
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                // The picture is indexed by its own width and the decoded frame by the stream's.
                // Where alpha is kept the two sizes are equal, so one pair of coordinates serves
                // both.
                const int want =
                    c.alphaKept
                        ? frame.rgba[(static_cast<size_t>(y) * static_cast<size_t>(c.w) + static_cast<size_t>(x)) * 4 +
                                     3]
                        : 255;
                // One step of tolerance allows for the rounding between the 8 bits of the picture
                // and the deeper samples of ProRes.
                ASSERT_NEAR(alpha[static_cast<size_t>(y) * static_cast<size_t>(c.width) + static_cast<size_t>(x)], want,
                            1)
                    << "alpha at x=" << x << " y=" << y;
            }
    }
    // H.264 drops alpha by compositing on black: grey 200 at alpha 64 plays
    // as 200 * 64 / 255 = 50, not as the straight 200.
    fxhost::Image grey;
    grey.width = 32;
    grey.height = 16;
    // Fills all four channels with 200; the next loop then sets the alpha bytes to 64.
    grey.rgba.assign(32 * 16 * 4, 200);
    for (size_t i = 3; i < grey.rgba.size(); i += 4) grey.rgba[i] = 64;
    std::string why;
    ASSERT_TRUE(fxhost::savePng(dir + "/grey.png", grey, why)) << why;
    const RunResult r = runFxhost(
        {"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", dir + "/grey.png", "--out", dir + "/grey.mp4", "--frames", "2"});
    ASSERT_EQ(r.exitCode, 0) << e2e::describe(r);
    const std::vector<uint8_t> played = firstFrame(dir + "/grey.mp4", dir);
    ASSERT_EQ(played.size(), grey.rgba.size());
    // The tolerance of 3 covers the lossy coding and the conversion to YUV and back, and is still
    // far from the 200 that would appear if alpha were just thrown away.
    for (size_t i = 0; i < played.size(); ++i)
        ASSERT_NEAR(played[i], i % 4 == 3 ? 255 : 50, 3) << "pixel " << i / 4 << " channel " << i % 4;
}

// ffmpeg's own lines never reach the user unasked: a video cut short is one
// warning line (its damage and the frames it gave), one that is cut before
// its index one error line; --verbose shows ffmpeg's lines as they come.
TEST_F(FxhostCli, FfmpegsLinesAreFoldedIntoOne) {
    if (!onPath("ffmpeg") || !onPath("ffprobe")) SKIP_OR_FAIL_IN_CI() << "ffmpeg/ffprobe not installed";
    const std::string video = dir + "/whole.mp4";
    // Thirty frames, so that cutting off the end loses some of them and leaves others to decode.
    RunResult r = runFxhost({"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", picture, "--out", video, "--frames", "30",
                             "--size", "64x48", "--fps", "30"});
    ASSERT_EQ(r.exitCode, 0) << e2e::describe(r);
    std::ifstream whole(video, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
    // Everything but fxhost's own lines (the plugin's are tagged too).
    auto foreignLines = [](const std::string& err) {
        // Gathers the lines that begin with neither of the two known tags. An empty result means
        // that nothing from ffmpeg got through as it was.
        std::string foreign;
        std::istringstream lines(err);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("fxhost: ", 0) != 0 && line.rfind("[plugin] ", 0) != 0) foreign += line + "\n";
        return foreign;
    };
    // The index is at the front (+faststart): the file without its last 80
    // bytes lists 30 frames and holds the first 25 or so (the frames of a
    // still picture after the first are a few bytes each).
    const std::string cut = dir + "/cut.mp4";
    // Written from the bytes read into memory, so the cut copy differs from the whole movie only
    // in its missing end.
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 80);
    r = runFxhost({"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", cut, "--out", dir + "/c.png", "--only-last"});
    EXPECT_EQ(r.exitCode, 0) << e2e::describe(r);
    EXPECT_EQ(foreignLines(r.err), "") << r.err;
    // The text stops before the number of decoded frames, which depends on how the encoder divided
    // up the bytes; the 30 listed in the index is certain and is checked after it.
    const std::string damaged = "fxhost: warning: '" + cut + "' is damaged: ffmpeg decoded ";
    const size_t at = r.err.find(damaged);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" of the 30 it lists, and reported: ", at), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("fxhost: warning"), r.err.rfind("fxhost: warning")) << "one line\n" << r.err;
    EXPECT_TRUE(fs::exists(dir + "/c.png"));

    // The same damaged file with --verbose must give the opposite result for foreign lines, which
    // also shows that the filter above can find some.
    r = runFxhost(
        {"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", cut, "--out", dir + "/c.png", "--only-last", "--verbose"});
    EXPECT_EQ(r.exitCode, 0) << e2e::describe(r);
    EXPECT_NE(foreignLines(r.err), "") << "--verbose shows ffmpeg's lines\n" << r.err;

    const std::string stub = dir + "/stub.mp4";
    // Sixteen bytes are too few to hold the movie's index, so no stream can be found and this must
    // be an error, not a warning about damage.
    std::ofstream(stub, std::ios::binary) << bytes.substr(0, 16);
    r = runFxhost({"render", PINPRINT_MOCK_PLUGIN_PATH, "--in", stub, "--out", dir + "/s.png"});
    EXPECT_EQ(r.exitCode, 1) << e2e::describe(r);
    EXPECT_EQ(foreignLines(r.err), "") << r.err;
    // Only the beginning is compared, up to the bracket where ffprobe's reason starts. The count
    // of newlines below then makes sure that nothing follows on a second line.
    EXPECT_EQ(r.err.rfind("fxhost: error: cannot read video '" + stub + "': no usable video stream (ffprobe: ", 0), 0u)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
