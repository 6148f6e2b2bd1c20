// Named GL objects alive in the current context, counted from outside the
// code that made them: every name from 1 up to a bound is asked with its
// glIs* query. A host counts a plugin's objects this way through nothing but
// the context they share (the plugin's own counters are not exported), by
// taking the counts before the plugin's first call and comparing later ones.
// Sync objects have no names and cannot be counted this way.
//
// A name counts once the object exists: for textures, framebuffers, vertex
// arrays and buffers after their first bind, as with every object in use.
#pragma once

#include <array>
#include <string>

namespace fxhost {

enum class GlName { Texture, Framebuffer, Program, VertexArray, Buffer, Shader, Sampler, Count };
using GlNameCounts = std::array<long, static_cast<size_t>(GlName::Count)>;

// Names are asked from 1 up to the larger of kGlNameFloor and the next name
// the driver hands out for the kind. That covers both ways drivers allocate:
// the lowest free name (no live name lies beyond the most ever alive at once,
// assumed below the floor) and one past the highest ever given (the next name
// lies beyond every live one; Mesa does so for programs and shaders). False,
// with `error` set, when the next name lies beyond kGlNameCeiling.
inline constexpr unsigned kGlNameFloor = 4096;
inline constexpr unsigned kGlNameCeiling = 1u << 20;
bool countGlNames(GlNameCounts& counts, std::string& error);
// "3 textures, 1 framebuffers, ..." for `counts`.
std::string describeGlNames(const GlNameCounts& counts);

}  // namespace fxhost
