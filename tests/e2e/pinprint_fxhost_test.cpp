// The built VJZorvFX_Pinprint library driven by fxhost as a host would: its
// parameter list as the host sees it, and real photographs rendered.
#include "fxhost_test_support.h"
#include "image_io.h"
#include "plugin_host.h"
#include "support/gl_test_env.h"
#include "support/prerequisites.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool haveMedia(const std::string& file) { return !testenv::mediaPath(file.c_str()).empty(); }

TEST(PinprintViaFxhost, InfoListsTheTwelveParameters) {
    const e2e::RunResult r = e2e::runFxhost({"info", PINPRINT_PLUGIN_PATH, "--json"});
    ASSERT_EQ(r.exitCode, 0) << e2e::describe(r);
    EXPECT_NE(r.out.find("\"id\": \"Zr51\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"name\": \"Zorv FX Pinprint\""), std::string::npos) << r.out;
    const std::vector<std::string> names = {"Dot Spacing", "Dot Max", "Contrast",        "Shape",
                                            "Ink",         "Paper",   "Background Dots", "Bright = Big",
                                            "Scanlines",   "Mix",     "Person",          "Edge Soft"};
    size_t from = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string entry = "{\"index\": " + std::to_string(i) + ", \"name\": \"" + names[i] + "\"";
        const size_t at = r.out.find(entry, from);
        ASSERT_NE(at, std::string::npos) << "missing " << entry << "\n" << r.out;
        from = at;
    }
    EXPECT_EQ(r.out.find("{\"index\": 12,"), std::string::npos) << r.out;
}

TEST(PinprintViaFxhost, RendersPhotographsAtTheRequestedSize) {
    struct Case {
        const char* file;
        std::vector<std::string> extra;
        int width, height;
    };
    const std::vector<Case> cases = {
        {"messi5.jpg", {}, 548, 342},
        {"astronaut.png", {"--size", "320x200", "--set", "Shape=Diamond", "--frames", "3", "--only-last"}, 320, 200},
        {"anne_helene.jpg", {"--texture-pad", "512x1024", "--set", "Person=Whole Frame"}, 400, 600},
    };
    if (!fs::is_directory(PINPRINT_MEDIA_DIR))
        SKIP_OR_FAIL_IN_CI() << "photographs not found: " << PINPRINT_MEDIA_DIR << " is absent";
    const std::string dir = e2e::makeScratchDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        if (!haveMedia(c.file)) {
            ADD_FAILURE() << c.file << " is missing from " << PINPRINT_MEDIA_DIR;
            continue;
        }
        const std::string out = dir + "/out.png";
        std::vector<std::string> args{"render", PINPRINT_PLUGIN_PATH, "--in", testenv::mediaPath(c.file), "--out", out};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const e2e::RunResult r = e2e::runFxhost(args);
        ASSERT_EQ(r.exitCode, 0) << e2e::describe(r);
        fxhost::Image img;
        std::string why;
        ASSERT_TRUE(fxhost::loadImage(out, img, why)) << why;
        EXPECT_EQ(img.width, c.width);
        EXPECT_EQ(img.height, c.height);
        fs::remove(out);
    }
    fs::remove_all(dir);
}

// With Mix at 0 the plugin copies its input: the photograph must come back
// as it went in, upright, also from a texture larger than the picture (the
// copy reads only the used part of the texture).
TEST(PinprintViaFxhost, MixZeroReturnsThePhotograph) {
    const std::string in = testenv::mediaPath("messi5.jpg");
    if (in.empty()) SKIP_OR_FAIL_IN_CI() << "messi5.jpg not in " << PINPRINT_MEDIA_DIR;
    fxhost::Image src;
    std::string why;
    ASSERT_TRUE(fxhost::loadImage(in, src, why)) << why;
    const std::string dir = e2e::makeScratchDir();
    for (const char* pad : {"548x342", "1024x512"}) {
        SCOPED_TRACE(pad);
        const e2e::RunResult r = e2e::runFxhost({"render", PINPRINT_PLUGIN_PATH, "--in", in, "--out", dir + "/mix0.png",
                                                 "--set", "Mix=0", "--texture-pad", pad});
        ASSERT_EQ(r.exitCode, 0) << e2e::describe(r);
        fxhost::Image out;
        ASSERT_TRUE(fxhost::loadImage(dir + "/mix0.png", out, why)) << why;
        ASSERT_EQ(out.width, src.width);
        ASSERT_EQ(out.height, src.height);
        for (size_t i = 0; i < src.rgba.size(); ++i) {
            const int diff = std::abs(int(out.rgba[i]) - int(src.rgba[i]));
            ASSERT_LE(diff, 1) << "x=" << (i / 4) % static_cast<size_t>(src.width)
                               << " y=" << i / 4 / static_cast<size_t>(src.width) << " channel " << i % 4;
        }
    }
    fs::remove_all(dir);
}

// Values the plugin clamps, and a person mode rendered faster than its
// analysis arrives: fxhost says so on a warning line, and renders anyway.
TEST(PinprintViaFxhost, WarnsAboutClampedValuesAndMissingRealtime) {
    const std::string personWarning =
        "fxhost: warning: \"Person\" finds the performer on a worker thread, beside the rendering, and its first "
        "result arrives about 170 ms after the first frame: without --realtime the frames do not wait for it and may "
        "show bare paper; add --realtime, e.g. --frames 20 --fps 30 --realtime --only-last\n";
    const std::string spacingClamped =
        "fxhost: warning: \"Dot Spacing\" = 5 is outside 0..1; the plugin clamped it to 1\n";
    const std::string shapeClamped =
        "fxhost: warning: \"Shape\" = 9 is outside option indices 0..3; the plugin clamped it to 3\n";
    struct Case {
        std::vector<std::string> extra;
        std::vector<std::string> present, absent;
    };
    const std::vector<Case> cases = {
        {{}, {personWarning}, {spacingClamped}},
        {{"--set", "Dot Spacing=5", "--set", "Shape=9"}, {spacingClamped, shapeClamped, personWarning}, {}},
        {{"--set", "Dot Spacing=0.5", "--set", "Shape=3", "--set", "Person=Whole Frame"}, {}, {"fxhost: warning"}},
        {{"--set", "Person=AI Person", "--realtime", "--frames", "2", "--fps", "60"}, {}, {"fxhost: warning"}},
        {{"--set", "Person=Input Alpha"}, {}, {"fxhost: warning"}},
    };
    const std::string dir = e2e::makeScratchDir();
    const std::string in = dir + "/in.png";
    std::string why;
    ASSERT_TRUE(fxhost::savePng(in, e2e::testPattern(64, 48), why)) << why;
    for (const Case& c : cases) {
        std::vector<std::string> args{"render", PINPRINT_PLUGIN_PATH, "--in", in, "--out", dir + "/out.png"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(c.extra.empty() ? "defaults" : c.extra[1]);
        const e2e::RunResult r = e2e::runFxhost(args);
        EXPECT_EQ(r.exitCode, 0) << e2e::describe(r);
        for (const auto& text : c.present) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
        for (const auto& text : c.absent) EXPECT_EQ(r.err.find(text), std::string::npos) << text << "\n" << r.err;
    }
    fs::remove_all(dir);
}

// A sanitizer build runs the person network many times slower, so its first
// result needs more frames of wall-clock time than a user's build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowBuildFrameFactor = 10;
#else
constexpr int kSlowBuildFrameFactor = 1;
#endif

// The README's first fxhost command, run as written (through sh) in a fresh
// clone of this repository with nothing beside it: no ../shared, the
// photographs where scripts/fetch-media.sh puts them (.cache/media) and
// build/default the build under test. The working copy's README.md stands in
// for the committed one, so the text being edited is the text that runs. The
// command must show the look, not bare paper.
TEST(PinprintViaFxhost, TheReadmesFirstCommandWorksAsWrittenInAFreshClone) {
    const std::string readmeCommand = "build/default/tools/fxhost/fxhost render ";
    std::ifstream readme(std::string(PINPRINT_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(readme.good());
    std::string line, command;
    bool inCode = false;
    while (std::getline(readme, line)) {
        if (line.rfind("```", 0) == 0) inCode = !inCode;
        if (inCode && command.empty() && line.rfind(readmeCommand, 0) != 0) continue;
        if (!inCode && command.empty()) continue;
        command += line + "\n";
        if (line.empty() || line.back() != '\\') break;
    }
    ASSERT_FALSE(command.empty()) << "no line in a code block of README.md starts with \"" << readmeCommand << "\"";
    // The word after `key` in the command; empty when `key` is not in it.
    const auto wordAfter = [&command](const std::string& key) {
        const size_t at = command.find(key);
        if (at == std::string::npos) return std::string();
        const size_t from = at + key.size();
        return command.substr(from, command.find(' ', from) - from);
    };
    const std::string photo = wordAfter(" --in .cache/media/");
    ASSERT_FALSE(photo.empty()) << "the command does not read a photograph from .cache/media:\n" << command;
    if (!haveMedia(photo))
        SKIP_OR_FAIL_IN_CI() << photo << " is not in " << PINPRINT_MEDIA_DIR << " (run scripts/fetch-media.sh)";
    // A sanitizer build needs more frames for the first result; a user's
    // build runs the command unchanged.
    if (kSlowBuildFrameFactor != 1) {
        const std::string frames = "--frames 20 ";
        const size_t at = command.find(frames);
        ASSERT_NE(at, std::string::npos) << command;
        command.replace(at, frames.size(), "--frames " + std::to_string(20 * kSlowBuildFrameFactor) + " ");
    }

    // build/X/src/VJZorvFX_Pinprint.so and build/X/tools/fxhost/fxhost: build/X is the build under test.
    const fs::path build = fs::path(PINPRINT_PLUGIN_PATH).parent_path().parent_path();
    ASSERT_EQ(fs::path(PINPRINT_FXHOST_PATH), build / "tools" / "fxhost" / "fxhost");
    const std::string dir = e2e::makeScratchDir();
    const fs::path clone = fs::path(dir) / "pinprint";
    const e2e::RunResult cloned =
        e2e::runCommand({"/usr/bin/env", "git", "clone", "-q", "--shared", PINPRINT_SOURCE_DIR, clone.string()});
    if (cloned.exitCode != 0) {
        fs::remove_all(dir);
        SKIP_OR_FAIL_IN_CI() << "no git clone of " << PINPRINT_SOURCE_DIR << " (not a git checkout?)\n"
                             << e2e::describe(cloned);
    }
    ASSERT_FALSE(fs::exists(clone.parent_path() / "shared"));
    ASSERT_FALSE(fs::exists(clone / ".cache")) << "a fresh clone has no .cache";
    fs::copy_file(fs::path(PINPRINT_SOURCE_DIR) / "README.md", clone / "README.md",
                  fs::copy_options::overwrite_existing);
    fs::create_directories(clone / ".cache");
    fs::create_directory_symlink(PINPRINT_MEDIA_DIR, clone / ".cache" / "media");
    fs::create_directories(clone / "build");
    fs::create_directory_symlink(build, clone / "build" / "default");

    const e2e::RunResult r = e2e::runCommand({"/bin/sh", "-c", command}, {}, clone.string());
    ASSERT_EQ(r.exitCode, 0) << command << e2e::describe(r);
    EXPECT_EQ(r.err.find("fxhost: warning"), std::string::npos) << r.err;
    const std::string out = wordAfter(" --out ");
    ASSERT_FALSE(out.empty()) << command;
    fxhost::Image img;
    std::string why;
    ASSERT_TRUE(fxhost::loadImage((clone / out).string(), img, why)) << why;
    // Ink: the default black ink is (23, 7, 22); the paper, even in the
    // darkest scan-line stripe, stays above 190 on every channel.
    size_t ink = 0;
    for (size_t i = 0; i < img.rgba.size(); i += 4)
        if (std::max({img.rgba[i], img.rgba[i + 1], img.rgba[i + 2]}) < 100) ++ink;
    const double share = static_cast<double>(ink) / (static_cast<double>(img.rgba.size()) / 4);
    EXPECT_GT(share, 0.05) << "only " << ink << " dark pixels in " << command;
    std::printf("README's first command, in a fresh clone: %.1f %% of the pixels are ink\n", 100.0 * share);
    fs::remove_all(dir);
}

// The same plugin in-process through fxhost::PluginHost, as a host drives it.
TEST(PinprintViaPluginHost, DisplaysDefaultsAndPassesThroughAtMixZero) {
    REQUIRE_GL();
    fxhost::PluginHost host;
    ASSERT_TRUE(host.load(PINPRINT_PLUGIN_PATH)) << host.error();
    ASSERT_EQ(host.info().params.size(), 12u);
    ASSERT_TRUE(host.createInstance(37, 23)) << host.error();
    // The pitch the look draws at 1080 lines, 6 + 54 s^2, as the host shows it.
    const auto spacing = static_cast<uint32_t>(host.findParam("Dot Spacing"));
    EXPECT_EQ(host.paramDisplay(spacing), "12 px");
    ASSERT_TRUE(host.setParam("Dot Spacing", "0.7")) << host.error();
    EXPECT_EQ(host.paramDisplay(spacing), "32 px");
    ASSERT_TRUE(host.setParam("Shape", "Diamond")) << host.error();
    float shape = -1.f;
    ASSERT_TRUE(host.paramValue(static_cast<uint32_t>(host.findParam("Shape")), shape));
    EXPECT_FLOAT_EQ(shape, 2.f);
    ASSERT_TRUE(host.setParam("Mix", "0")) << host.error();
    // Opaque odd-sized pattern in a larger texture: the copy must read only
    // the picture's part of the texture, upright.
    fxhost::Image src = e2e::testPattern(37, 23);
    for (size_t i = 3; i < src.rgba.size(); i += 4) src.rgba[i] = 255;
    fxhost::Image out;
    ASSERT_TRUE(host.renderImage(src, 37, 23, 2, out, 64, 64)) << host.error();
    for (size_t i = 0; i < src.rgba.size(); ++i)
        ASSERT_LE(std::abs(int(out.rgba[i]) - int(src.rgba[i])), 1)
            << "x=" << (i / 4) % 37 << " y=" << i / 4 / 37 << " channel " << i % 4;
    host.destroyInstance();
    host.unload();
}

// The words people type for a value, through plugMain: the value the plugin
// then reports (code 9) is the README's, a switch's 0 or 1, an option's
// index in the README's order, a slider's share of 0..1.
TEST(PinprintViaPluginHost, TakesTheWordsPeopleType) {
    REQUIRE_GL();
    fxhost::PluginHost host;
    ASSERT_TRUE(host.load(PINPRINT_PLUGIN_PATH)) << host.error();
    ASSERT_TRUE(host.createInstance(64, 48)) << host.error();
    struct Case {
        const char* name;
        const char* word;
        float stored;         // what the plugin reports afterwards
        const char* refusal;  // or the error text, when the word is refused
    };
    const std::vector<Case> cases = {
        {"Bright = Big", "off", 0.f, nullptr},
        {"Bright = Big", "ON", 1.f, nullptr},
        {"Bright = Big", "False", 0.f, nullptr},
        {"Bright = Big", "true", 1.f, nullptr},
        {"Bright = Big", "no", 0.f, nullptr},
        {"Bright = Big", " Yes ", 1.f, nullptr},
        {"Bright = Big", "0", 0.f, nullptr},
        {"Shape", "round", 0.f, nullptr},
        {"Shape", "LED", 3.f, nullptr},
        {"Shape", "dIaMoNd", 2.f, nullptr},
        {"Paper", "transparent", 2.f, nullptr},
        {"Ink", "amber led", 4.f, nullptr},
        {"Person", "whole frame", 3.f, nullptr},
        {"Person", "1", 1.f, nullptr},
        {"Mix", "50%", 0.5f, nullptr},
        {"Mix", "25 %", 0.25f, nullptr},
        {"Dot Max", "100%", 1.f, nullptr},
        {"Edge Soft", "0.4", 0.4f, nullptr},
        {"Bright = Big", "maybe", 0.f,
         "bad value \"maybe\" for \"Bright = Big\": a switch takes on, off, true, false, yes, no, 1 or 0"},
        {"Bright = Big", "50%", 0.f,
         "bad value \"50%\" for \"Bright = Big\": a switch takes on, off, true, false, yes, no, 1 or 0"},
        {"Shape", "hexagon", 0.f,
         "bad value \"hexagon\" for \"Shape\": a number or one of \"Round\", \"Square\", \"Diamond\", \"LED\""},
        {"Mix", "half", 0.f,
         "bad value \"half\" for \"Mix\": expected a number (the stored value) or a percentage such as 50%"},
        {"Mix", "%", 0.f,
         "bad value \"%\" for \"Mix\": expected a number (the stored value) or a percentage such as 50%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.word);
        fxhost::ParamSetting set;
        const bool taken = host.setParam(c.name, c.word, &set);
        if (c.refusal) {
            EXPECT_FALSE(taken);
            EXPECT_EQ(host.error(), c.refusal);
            continue;
        }
        ASSERT_TRUE(taken) << host.error();
        ASSERT_TRUE(set.storedKnown);
        EXPECT_FLOAT_EQ(set.stored, c.stored);
    }
    host.destroyInstance();
    host.unload();
}

}  // namespace
