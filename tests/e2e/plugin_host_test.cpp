// fxhost::PluginHost in-process against the mock plugin: what it reads from a
// plugin, how it refuses a broken one, and a frame rendered and read back.
#include "image_io.h"
#include "plugin_host.h"
#include "fxhost_test_support.h"
#include "support/gl_test_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using fxhost::PluginHost;

// Sets FXHOST_MOCK for the lifetime of the object.
struct MockMode {
    // The variable belongs to the whole process and replaces any earlier value, so it has to be
    // set before the mock reaches the step that should fail.
    explicit MockMode(const char* mode) { setenv("FXHOST_MOCK", mode, 1); }
    // The variable is removed, not put back to an earlier value, so these objects must not be
    // nested: the inner one would end the outer one's mode as well.
    ~MockMode() { unsetenv("FXHOST_MOCK"); }
};

TEST(PluginHost, ReadsIdentityAndParameters) {
    PluginHost host;
    ASSERT_TRUE(host.load(PINPRINT_MOCK_PLUGIN_PATH)) << host.error();
    const fxhost::PluginInfo& info = host.info();
    EXPECT_EQ(info.id, "Mk01");
    EXPECT_EQ(info.name, "Mock Passthrough");  // all 16 bytes, nothing of what follows
    EXPECT_EQ(info.apiMajor, 2u);
    EXPECT_EQ(info.apiMinor, 1u);
    EXPECT_TRUE(info.hasExtendedInfo);
    EXPECT_EQ(info.pluginMajor, 3u);
    EXPECT_EQ(info.pluginMinor, 7u);
    EXPECT_EQ(info.description, "Copies its input.");
    ASSERT_EQ(info.params.size(), 3u);
    EXPECT_EQ(info.params[0].name, "Gain");
    EXPECT_EQ(info.params[0].group, "Look");
    EXPECT_FLOAT_EQ(info.params[0].defaultValue, 0.5f);
    EXPECT_EQ(info.params[1].type, ffgl::kTypeOption);
    // Texts and values are parallel lists: "Diamond" at position 2 has the value 2, which is also
    // the maximum expected below.
    EXPECT_EQ(info.params[1].optionTexts, (std::vector<std::string>{"A", "B", "Diamond"}));
    EXPECT_EQ(info.params[1].optionValues, (std::vector<float>{0.f, 1.f, 2.f}));
    EXPECT_FLOAT_EQ(info.params[1].maximum, 2.f);
    // A parameter without a group yields an empty string and does not make the load fail.
    EXPECT_EQ(info.params[2].group, "");
    // The lookup is exact, including case and the equals sign inside the name; -1 means that no
    // parameter matches.
    EXPECT_EQ(host.findParam("Bright = Big"), 2);
    EXPECT_EQ(host.findParam("bright = big"), -1);
    // Capabilities 5, 10, 11 and 16 in that order.
    ASSERT_EQ(info.capabilities.size(), 4u);
    // The answers are found by position, not by capability code: index 0 belongs to code 5 and
    // index 3 to code 16.
    EXPECT_EQ(info.capabilities[0].answer, 1u);
    EXPECT_EQ(info.capabilities[3].answer, 0u);
    host.unload();
    host.unload();  // idempotent
    EXPECT_FALSE(host.loaded());
}

TEST(PluginHost, RefusesBrokenPluginsWithAReason) {
    struct Case {
        const char* mode;
        const char* fragment;
    };
    // Each mode breaks a different step of loading, and the fragment shows that the load stopped
    // for that reason and not for another one. Parameter 1 is the second one, as indices start at
    // 0.
    for (const Case& c : {Case{"fail-init", "failed to initialise"}, Case{"no-info", "no information record"},
                          Case{"many-params", "claims 5000000 parameters"},
                          Case{"null-name", "no name for parameter 1"}}) {
        SCOPED_TRACE(c.mode);
        // Declared before the host, so it is destroyed after it and the mode stays in force for
        // the host's whole life, including its destructor.
        MockMode mode(c.mode);
        PluginHost host;
        EXPECT_FALSE(host.load(PINPRINT_MOCK_PLUGIN_PATH));
        EXPECT_NE(host.error().find(c.fragment), std::string::npos) << host.error();
        EXPECT_FALSE(host.loaded());
    }
    PluginHost host;
    // The C maths library is a real shared library without the plugin entry point, so this tests
    // the symbol lookup and not a missing file.
    EXPECT_FALSE(host.load("libm.so.6"));
    EXPECT_NE(host.error().find("no plugMain"), std::string::npos) << host.error();
    // Nothing loaded: every operation fails politely.
    EXPECT_FALSE(host.createInstance(8, 8));
    EXPECT_FALSE(host.setParam(0, 0.5f));
    EXPECT_FALSE(host.setBeat(120.f, 0.f));
    // This call has no success flag to return, so an empty string stands for failure.
    EXPECT_EQ(host.paramDisplay(0), "");
}

class PluginHostGl : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_GL(); }
};

TEST_F(PluginHostGl, InstanceParametersAndDisplay) {
    PluginHost host;
    ASSERT_TRUE(host.load(PINPRINT_MOCK_PLUGIN_PATH)) << host.error();
    ASSERT_TRUE(host.createInstance(16, 16)) << host.error();
    (void)PluginHost::takeLogLines();
    // The mock's default of 0.5 is shown as a percentage, and the text follows the value set next:
    // 0.25 gives "25 %".
    EXPECT_EQ(host.paramDisplay(0), "50 %");
    ASSERT_TRUE(host.setParam("Gain", "0.25")) << host.error();
    EXPECT_EQ(host.paramDisplay(0), "25 %");
    // An option can be set by its text; the host turns "Diamond" into the value 2, which is read
    // back below.
    ASSERT_TRUE(host.setParam("Mode", "Diamond")) << host.error();
    float v = -1.f;
    ASSERT_TRUE(host.paramValue(1, v));
    EXPECT_FLOAT_EQ(v, 2.f);
    // An unknown name is refused with an error that lists the valid names, so the user can correct
    // a typing mistake.
    EXPECT_FALSE(host.setParam("Volume", "1"));
    EXPECT_NE(host.error().find("parameters: \"Gain\", \"Mode\", \"Bright = Big\""), std::string::npos) << host.error();
    EXPECT_FALSE(host.setParam(7u, 0.5f));  // the mock refuses an index past its list
    EXPECT_TRUE(host.resize(8, 4));
    host.destroyInstance();
    // A second call without an instance must do no harm.
    host.destroyInstance();
    EXPECT_FALSE(host.hasInstance());
}

TEST_F(PluginHostGl, InstanceCreationFailureLeavesNoInstance) {
    MockMode mode("fail-create");
    PluginHost host;
    ASSERT_TRUE(host.load(PINPRINT_MOCK_PLUGIN_PATH)) << host.error();
    (void)PluginHost::takeLogLines();
    EXPECT_FALSE(host.createInstance(16, 16));
    EXPECT_FALSE(host.hasInstance());
    EXPECT_NE(host.error().find("failed to create an instance"), std::string::npos);
    // The log is reached through the class, not through one host, so it was emptied after loading.
    // The single line expected here therefore comes from the failed creation.
    const auto lines = PluginHost::takeLogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "mock: refusing to create an instance");
}

TEST_F(PluginHostGl, RenderImageReturnsTheCopiedPicture) {
    PluginHost host;
    ASSERT_TRUE(host.load(PINPRINT_MOCK_PLUGIN_PATH)) << host.error();
    ASSERT_TRUE(host.createInstance(7, 5)) << host.error();
    // Opaque picture: the copy must come back bit for bit; the texture is
    // larger than the picture, so a host that put the picture anywhere but the
    // lower-left corner (GL origin) would return the magenta border.
    fxhost::Image src = e2e::testPattern(7, 5);
    // Only opaque pixels survive premultiplying exactly. A value of 200 at alpha 3 is stored as 2
    // and would come back as 170.
    for (size_t i = 3; i < src.rgba.size(); i += 4) src.rgba[i] = 255;
    fxhost::Image out;
    ASSERT_TRUE(host.renderImage(src, 7, 5, 2, out, 16, 9)) << host.error();
    ASSERT_EQ(out.width, 7);
    ASSERT_EQ(out.height, 5);
    // A row is 7 * 4 = 28 bytes, so byte 30 is reported as x = 0, y = 1, channel 2.
    for (size_t i = 0; i < src.rgba.size(); ++i)
        ASSERT_EQ(out.rgba[i], src.rgba[i]) << "pixel x=" << (i / 4) % 7 << " y=" << i / 28 << " channel " << i % 4;
    host.unload();
}

}  // namespace
