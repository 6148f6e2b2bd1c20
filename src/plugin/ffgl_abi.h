// Binary interface between an FFGL 2.x host and a plugin: the entry point's
// calling convention, the function codes this library answers and the records
// the host passes in and gets back. Our own declaration of the standard's
// layouts; shared by the plugin and by the headless host in tools/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ffgl {

// One 64-bit argument or result: an integer, a 32-bit float's bits in the low
// half, or a pointer, depending on the function code.
union Value {
    uint64_t raw;
    void* pointer;
    uint32_t u32;
    float f32;
};
static_assert(sizeof(Value) == 8, "entry-point values are 64 bits wide");

inline Value fromU32(uint32_t v) { Value r{}; r.u32 = v; return r; }
inline Value fromPointer(const void* p) { Value r{}; r.pointer = const_cast<void*>(p); return r; }
inline Value fromFloat(float f) { Value r{}; r.f32 = f; return r; }

using InstanceHandle = void*;
using PlugMainFn = Value (*)(uint32_t code, Value input, InstanceHandle instance);
using LogCallback = void (*)(const char* line);
using SetLogCallbackFn = void (*)(LogCallback callback);

inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kFailure = 0xFFFFFFFFu;

// Function codes.
enum Code : uint32_t {
    kGetInfo = 0,
    kInitialise = 1,          // legacy, not answered
    kDeinitialise = 2,
    kProcessFrame = 3,        // legacy CPU path, not answered
    kGetNumParameters = 4,
    kGetParameterName = 5,
    kGetParameterDefault = 6,
    kGetParameterDisplay = 7,
    kSetParameter = 8,
    kGetParameter = 9,
    kGetPluginCaps = 10,
    kGetExtendedInfo = 13,
    kGetParameterType = 15,
    kGetInputStatus = 16,
    kProcessOpenGL = 17,
    kInstantiateGL = 18,
    kDeinstantiateGL = 19,
    kSetTime = 20,
    kConnect = 21,
    kDisconnect = 22,
    kResize = 23,
    kGetNumElements = 31,
    kGetParameterUsage = 32,
    kGetPluginShortName = 33,
    kInitialiseV2 = 34,
    kGetElementName = 35,
    kGetElementDefault = 36,
    kSetElementValue = 37,
    kSetBeatInfo = 38,
    kSetHostInfo = 39,
    kSetSampleRate = 40,
    kGetRange = 41,
    kGetThumbnail = 42,
    kGetTextListCount = 43,
    kGetTextListEntry = 44,
    kGetParameterVisibility = 45,
    kGetParameterEvents = 46,
    kGetIntListCount = 47,
    kGetIntListEntry = 48,
    kEnablePluginCap = 49,
    kGetParameterGroup = 50,
    kGetParameterDisplayName = 51,
};

// Capabilities asked with code 10.
enum Capability : uint32_t {
    kCapSetTime = 5,  // the plugin takes the host's time through code 20
    kCapMinInputFrames = 10,
    kCapMaxInputFrames = 11,
    kCapTopLeftTextureOrientation = 16,
};

// Parameter types as the host sees them.
enum ParamType : uint32_t {
    kTypeBoolean = 0,
    kTypeEvent = 1,
    kTypeStandard = 10,
    kTypeOption = 11,
    kTypeText = 100,
    kTypeFileText = 14,
};

inline constexpr uint32_t kPluginTypeEffect = 0;

// Every record below is laid out as hosts lay it out on 64-bit Windows, Linux
// and macOS (natural alignment: pointers and 64-bit fields start at a multiple
// of 8). The asserts pin each field's byte offset and each record's size: the
// host builds these from its own header, so none of it is ours to choose.

struct PluginInfoRecord {  // code 0, answered
    uint32_t apiMajor;
    uint32_t apiMinor;
    char pluginId[4];      // no terminator
    char pluginName[16];   // terminated only when shorter than 16
    uint32_t pluginType;
};
static_assert(offsetof(PluginInfoRecord, apiMajor) == 0 && offsetof(PluginInfoRecord, apiMinor) == 4);
static_assert(offsetof(PluginInfoRecord, pluginId) == 8 && offsetof(PluginInfoRecord, pluginName) == 12);
static_assert(offsetof(PluginInfoRecord, pluginType) == 28 && sizeof(PluginInfoRecord) == 32);

struct ExtendedInfoRecord {  // code 13, answered
    uint32_t pluginMajor;
    uint32_t pluginMinor;
    const char* description;
    const char* about;
    uint32_t extendedDataSize;
    void* extendedData;
};
static_assert(offsetof(ExtendedInfoRecord, pluginMajor) == 0 && offsetof(ExtendedInfoRecord, pluginMinor) == 4);
static_assert(offsetof(ExtendedInfoRecord, description) == 8 && offsetof(ExtendedInfoRecord, about) == 16);
static_assert(offsetof(ExtendedInfoRecord, extendedDataSize) == 24 && offsetof(ExtendedInfoRecord, extendedData) == 32);
static_assert(sizeof(ExtendedInfoRecord) == 40);

struct ViewportRecord {  // codes 18 and 23
    uint32_t x, y, width, height;
};
static_assert(offsetof(ViewportRecord, x) == 0 && offsetof(ViewportRecord, y) == 4);
static_assert(offsetof(ViewportRecord, width) == 8 && offsetof(ViewportRecord, height) == 12);
static_assert(sizeof(ViewportRecord) == 16);

struct TextureRecord {        // one input of code 17
    uint32_t width;           // picture size
    uint32_t height;
    uint32_t hardwareWidth;   // size of the GL texture holding it
    uint32_t hardwareHeight;
    uint32_t handle;          // GL texture name
};
static_assert(offsetof(TextureRecord, width) == 0 && offsetof(TextureRecord, height) == 4);
static_assert(offsetof(TextureRecord, hardwareWidth) == 8 && offsetof(TextureRecord, hardwareHeight) == 12);
static_assert(offsetof(TextureRecord, handle) == 16 && sizeof(TextureRecord) == 20);

struct FrameRecord {  // code 17
    uint32_t inputCount;
    TextureRecord** inputs;
    uint32_t hostFramebuffer;
};
static_assert(offsetof(FrameRecord, inputCount) == 0 && offsetof(FrameRecord, inputs) == 8);
static_assert(offsetof(FrameRecord, hostFramebuffer) == 16 && sizeof(FrameRecord) == 24);

struct SetParamRecord {  // code 8
    uint32_t index;
    Value value;  // float bits in the low half, or a text pointer
};
static_assert(offsetof(SetParamRecord, index) == 0 && offsetof(SetParamRecord, value) == 8);
static_assert(sizeof(SetParamRecord) == 16);

struct BeatRecord {  // code 38
    float bpm;
    float barPhase;
};
static_assert(offsetof(BeatRecord, bpm) == 0 && offsetof(BeatRecord, barPhase) == 4 && sizeof(BeatRecord) == 8);

struct HostInfoRecord {  // code 39
    const char* hostName;
    const char* hostVersion;
};
static_assert(offsetof(HostInfoRecord, hostName) == 0 && offsetof(HostInfoRecord, hostVersion) == 8);
static_assert(sizeof(HostInfoRecord) == 16);

struct RangeRecord {  // code 41: the plugin writes minimum and maximum
    uint32_t index;
    float minimum;
    float maximum;
};
static_assert(offsetof(RangeRecord, index) == 0 && offsetof(RangeRecord, minimum) == 4);
static_assert(offsetof(RangeRecord, maximum) == 8 && sizeof(RangeRecord) == 12);

struct ThumbnailRecord {  // code 42
    uint32_t width;
    uint32_t height;
    void* pixels;
};
static_assert(offsetof(ThumbnailRecord, width) == 0 && offsetof(ThumbnailRecord, height) == 4);
static_assert(offsetof(ThumbnailRecord, pixels) == 8 && sizeof(ThumbnailRecord) == 16);

struct ElementRecord {  // codes 35 and 36
    uint32_t index;
    uint32_t element;
};
static_assert(offsetof(ElementRecord, index) == 0 && offsetof(ElementRecord, element) == 4);
static_assert(sizeof(ElementRecord) == 8);

struct SetElementRecord {  // code 37
    uint32_t index;
    uint32_t element;
    Value value;  // float bits in the low half
};
static_assert(offsetof(SetElementRecord, index) == 0 && offsetof(SetElementRecord, element) == 4);
static_assert(offsetof(SetElementRecord, value) == 8 && sizeof(SetElementRecord) == 16);

// Flags of one parameter event: what changed.
enum ParamEventFlag : uint64_t {
    kEventVisibility = 1,
    kEventDisplayName = 2,
    kEventValue = 4,
    kEventElements = 8,
};

struct ParamEventRecord {  // one pending parameter event
    uint32_t index;
    uint64_t flags;  // ParamEventFlag bits
};
static_assert(offsetof(ParamEventRecord, index) == 0 && offsetof(ParamEventRecord, flags) == 8);
static_assert(sizeof(ParamEventRecord) == 16);

// Code 46. With a null `events` the host asks for the number pending, written
// into `count`. With an array, `count` holds its capacity on the way in and
// the number of events written on the way out. `events` itself belongs to the
// host and is never written.
struct ParamEventsRecord {
    uint32_t count;
    ParamEventRecord* events;
};
static_assert(offsetof(ParamEventsRecord, count) == 0 && offsetof(ParamEventsRecord, events) == 8);
static_assert(sizeof(ParamEventsRecord) == 16);

struct StringRecord {  // codes 50 and 51: copy into a host buffer
    uint32_t index;
    char* buffer;
    uint32_t bufferSize;
};
static_assert(offsetof(StringRecord, index) == 0 && offsetof(StringRecord, buffer) == 8);
static_assert(offsetof(StringRecord, bufferSize) == 16 && sizeof(StringRecord) == 24);

}  // namespace ffgl
