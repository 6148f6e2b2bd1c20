// Binary interface between an FFGL 2.x host and a plugin: the entry point's
// calling convention, the function codes this library answers and the records
// the host passes in and gets back. Our own declaration of the standard's
// layouts; shared by the plugin and by the headless host in tools/.
#pragma once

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
    kCapProcessOpenGL = 5,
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

struct PluginInfoRecord {
    uint32_t apiMajor;
    uint32_t apiMinor;
    char pluginId[4];      // no terminator
    char pluginName[16];   // terminated only when shorter than 16
    uint32_t pluginType;
};

struct ExtendedInfoRecord {
    uint32_t pluginMajor;
    uint32_t pluginMinor;
    const char* description;
    const char* about;
    uint32_t extendedDataSize;
    void* extendedData;
};

struct ViewportRecord {
    uint32_t x, y, width, height;
};

struct TextureRecord {
    uint32_t width;           // picture size
    uint32_t height;
    uint32_t hardwareWidth;   // size of the GL texture holding it
    uint32_t hardwareHeight;
    uint32_t handle;          // GL texture name
};

struct FrameRecord {
    uint32_t inputCount;
    TextureRecord** inputs;
    uint32_t hostFramebuffer;
};

struct SetParamRecord {
    uint32_t index;
    Value value;              // at byte offset 8: float bits or a text pointer
};
static_assert(sizeof(SetParamRecord) == 16);

struct BeatRecord {
    float bpm;
    float barPhase;
};

struct RangeRecord {
    uint32_t index;
    float minimum;
    float maximum;
};

struct ThumbnailRecord {
    uint32_t width;
    uint32_t height;
    void* pixels;
};

struct ElementRecord {        // codes 35 and 36
    uint32_t index;
    uint32_t element;
};

struct SetElementRecord {     // code 37
    uint32_t index;
    uint32_t element;
    float value;
};

struct ParamEventRecord {      // one pending parameter event
    uint32_t index;
    uint32_t flags;
};

struct ParamEventsRecord {     // code 46: the host's buffer and its capacity in,
    ParamEventRecord* events;  // the number of events written out; a null
    uint32_t count;            // buffer asks for the count alone
};

struct StringRecord {         // codes 50 and 51: copy into a host buffer
    uint32_t index;
    char* buffer;
    uint32_t bufferSize;
};

}  // namespace ffgl
