// Host queries answered without a GL context, through the same dispatcher
// the exported entry point forwards to.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugin/ffgl_abi.h"
#include "plugin/ffgl_kit.h"

namespace {

using namespace ffgl;

// The defaults are an integer zero as input and no instance, so a query names only what it needs.
// The caller must read the member of the returned Value that belongs to the code: pointer, u32 or
// f32.
Value call(uint32_t code, Value input = fromU32(0), InstanceHandle instance = nullptr) {
    return dispatch(code, input, instance);
}
float asFloat(Value v) { return v.f32; }

TEST(Dispatch, InformationRecords) {
    const auto* info = static_cast<const PluginInfoRecord*>(call(kGetInfo).pointer);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->apiMajor, 2u);
    EXPECT_EQ(info->apiMinor, 1u);
    EXPECT_EQ(std::string(info->pluginId, 4), "Zr51");
    // "Zorv FX Pinprint" has exactly 16 characters: the field holds no terminator.
    EXPECT_EQ(std::string(info->pluginName, 16), "Zorv FX Pinprint");
    EXPECT_EQ(info->pluginType, 0u);

    const auto* ext = static_cast<const ExtendedInfoRecord*>(call(kGetExtendedInfo).pointer);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->pluginMajor, 1u);
    EXPECT_EQ(ext->pluginMinor, 0u);
    // rfind with start position 0 can match only at the beginning, so this tests a prefix and
    // leaves the text after the bracket free to change.
    EXPECT_EQ(std::string(ext->description).rfind("The performer as a grid of printed dots on paper: round / square / "
                                                  "diamond / LED dots (", 0),
              0u);
    EXPECT_NE(ext->about, nullptr);
    EXPECT_EQ(ext->extendedDataSize, 0u);
}

TEST(Dispatch, ParameterQueriesWorkBeforeInitialise) {
    call(kDeinitialise);  // no prototype: the first query creates it
    // Valid indices run from 0 to 11, which makes 12 the first one out of range. The kind of
    // answer decides how that is reported: a null pointer for a name, kFailure for a default or a
    // type.
    EXPECT_EQ(call(kGetNumParameters).u32, 12u);
    EXPECT_STREQ(static_cast<const char*>(call(kGetParameterName, fromU32(10)).pointer), "Person");
    EXPECT_EQ(call(kGetParameterName, fromU32(12)).pointer, nullptr);
    EXPECT_FLOAT_EQ(asFloat(call(kGetParameterDefault, fromU32(0))), 0.33f);
    EXPECT_EQ(call(kGetParameterDefault, fromU32(12)).u32, kFailure);
    EXPECT_EQ(call(kGetParameterType, fromU32(7)).u32, kTypeBoolean);
    EXPECT_EQ(call(kGetParameterType, fromU32(12)).u32, kFailure);
    EXPECT_EQ(call(kGetNumElements, fromU32(4)).u32, 5u);
    // A parameter without options answers 0 elements, which is a normal answer and not kFailure.
    EXPECT_EQ(call(kGetNumElements, fromU32(0)).u32, 0u);
    // Initialising must still succeed when earlier queries have already created the prototype.
    EXPECT_EQ(call(kInitialiseV2).u32, kSuccess);
}

TEST(Dispatch, Elements) {
    // The record holds the parameter index, then the element index. Parameter 5 has three
    // elements, so 2 is the last and 3 the first invalid one. An element's default is its own
    // value, here 2, not the default of the parameter.
    ElementRecord e{5, 2};
    EXPECT_STREQ(static_cast<const char*>(call(kGetElementName, fromPointer(&e)).pointer), "Transparent");
    EXPECT_FLOAT_EQ(asFloat(call(kGetElementDefault, fromPointer(&e))), 2.f);
    e.element = 3;
    EXPECT_EQ(call(kGetElementName, fromPointer(&e)).pointer, nullptr);
    EXPECT_EQ(call(kGetElementDefault, fromPointer(&e)).u32, kFailure);
    EXPECT_EQ(call(kGetElementName, fromPointer(nullptr)).pointer, nullptr);
}

TEST(Dispatch, GroupsCopyAtMostTheBufferWithoutTerminator) {
    // The group is cut to the size in the record: with size 3, "Person" gives "Per". Size 0 writes
    // nothing and still counts as success.
    const struct {
        uint32_t index;
        uint32_t size;
        const char* expected;
    } cases[] = {{0, 16, "Look"}, {9, 16, "Mix"}, {11, 16, "Person"}, {10, 3, "Per"}, {0, 0, ""}};
    for (const auto& c : cases) {
        char buffer[16];
        // The fill makes the first byte after the copied text recognisable: a terminator or an
        // overrun would replace the '#' there.
        std::memset(buffer, '#', sizeof buffer);
        StringRecord r{c.index, buffer, c.size};
        EXPECT_EQ(call(kGetParameterGroup, fromPointer(&r)).u32, kSuccess);
        const size_t n = std::strlen(c.expected);
        EXPECT_EQ(std::string(buffer, n), c.expected);
        EXPECT_EQ(buffer[n], '#') << "no terminator written";
    }
    char buffer[4];
    StringRecord bad{12, buffer, 4};
    EXPECT_EQ(call(kGetParameterGroup, fromPointer(&bad)).u32, kFailure);
}

TEST(Dispatch, CapabilitiesAndRanges) {
    const struct {
        uint32_t cap;
        uint32_t answer;
    } caps[] = {{kCapSetTime, 1},
                {kCapMinInputFrames, 1},
                {kCapMaxInputFrames, 1},
                {kCapTopLeftTextureOrientation, 0},
                {99, 0}};
    for (const auto& c : caps) EXPECT_EQ(call(kGetPluginCaps, fromU32(c.cap)).u32, c.answer) << c.cap;
    // The record arrives with -5 and 5, so reading 0 and 1 afterwards shows that the query
    // overwrote both limits.
    RangeRecord range{3, -5.f, 5.f};
    EXPECT_EQ(call(kGetRange, fromPointer(&range)).u32, kSuccess);
    EXPECT_EQ(range.minimum, 0.f);
    EXPECT_EQ(range.maximum, 1.f);
    ThumbnailRecord thumb{64, 64, nullptr};
    EXPECT_EQ(call(kGetThumbnail, fromPointer(&thumb)).u32, kFailure);
    // Failure alone is not enough here: the width of 64 passed in must also be reset, so the
    // record no longer claims a picture.
    EXPECT_EQ(thumb.width, 0u);
    EXPECT_EQ(call(kGetParameterVisibility, fromU32(4)).u32, 1u);
    EXPECT_EQ(call(kGetTextListCount, fromU32(4)).u32, 0u);
    EXPECT_EQ(call(kGetIntListEntry, fromU32(4)).u32, kFailure);
    EXPECT_EQ(call(kGetPluginShortName).u32, 0u);
}

TEST(Dispatch, UnansweredCodesAndMissingHandlesFail) {
    for (uint32_t code : {1u, 3u, 11u, 12u, 14u, 24u, 25u, 30u, 52u, 1000u})
        EXPECT_EQ(call(code).u32, kFailure) << code;
    // Per-instance codes without a handle, or with one the plugin never gave out.
    int bogus = 0;
    for (uint32_t code : {7u, 8u, 9u, 16u, 17u, 19u, 21u, 22u, 23u, 37u, 38u, 49u, 51u}) {
        EXPECT_EQ(call(code).u32, kFailure) << code;
        // The address of a local int is not null, so a null check would let it through. kFailure
        // here requires the handle to be recognised as unknown before it is used as an instance.
        EXPECT_EQ(call(code, fromU32(0), &bogus).u32, kFailure) << code;
    }
    EXPECT_EQ(call(kInstantiateGL, fromPointer(nullptr)).u32, kFailure);
}

}  // namespace
