// The one effect this library carries, and everything the host learns about
// it before the first instance: the registration record, the information
// records built from it, and the factory of instances.
#include <algorithm>
#include <cstring>

#include "fx/effect_def.h"
#include "looks/pinprint.h"
#include "plugin/ffgl_kit.h"
#include "plugin/fx_plugin.h"

extern const EffectDef kEffectDef = {
    "Zr51",
    "Zorv FX Pinprint",
    "zorv-fx-pinprint",
    "The performer as a grid of printed dots on paper: round / square / diamond / LED dots (https://zorvfx.example)",
    kUseSubject,
    fx::looks::kPinprintParams,
    fx::looks::kPinprintParamCount,
    fx::looks::createPinprint,
};

namespace {

constexpr const char* kAboutText = "Zorv FX Pinprint by Zorv FX (https://zorvfx.example)";

uint32_t createFxPlugin(CFFGLPlugin** instance) {
    *instance = new FxPlugin();
    return ffgl::kSuccess;
}

// Built while the library loads, after kEffectDef above (same unit, in order).
ffgl::PluginInfoHolder buildInfo() {
    ffgl::PluginInfoHolder h{};
    h.info.apiMajor = 2;
    h.info.apiMinor = 1;
    std::memcpy(h.info.pluginId, kEffectDef.pluginId, sizeof h.info.pluginId);
    // Up to 16 characters; a name of 16 or more fills the field without a terminator.
    std::memcpy(h.info.pluginName, kEffectDef.name, std::min(std::strlen(kEffectDef.name), sizeof h.info.pluginName));
    h.info.pluginType = ffgl::kPluginTypeEffect;
    // The project's version, from the build (the same one the package names).
    h.extended.pluginMajor = PINPRINT_VERSION_MAJOR;
    h.extended.pluginMinor = PINPRINT_VERSION_MINOR;
    h.extended.description = kEffectDef.description;
    h.extended.about = kAboutText;
    h.extended.extendedDataSize = 0;
    h.extended.extendedData = nullptr;
    h.factory = createFxPlugin;
    return h;
}

const ffgl::PluginInfoHolder kInfo = buildInfo();

}  // namespace

const ffgl::PluginInfoHolder& ffgl::pluginInfo() { return kInfo; }
