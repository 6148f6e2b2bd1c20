// Records every GL call the code in this test executable makes on the calling
// thread, and flags the calls that would stall a host's rendering thread on a
// driver with a threaded command queue: waits, synchronous read-backs, maps of
// buffers whose fence was not seen signalled, and queries.
//
// GL 1.1 functions are wrapped at link time (-Wl,--wrap, see CMakeLists.txt);
// every later entry point is a GLEW function pointer that install() swaps for
// a recording one.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace gltrace {

enum class Kind { Draw, Bind, State, Uniform, Upload, Readback, Sync, Map, Query, Object, Shader, Other, Count };
const char* kindName(Kind kind);

using KindCounts = std::array<long, static_cast<size_t>(Kind::Count)>;

// Swaps the GLEW entry points; call once GLEW has loaded them.
void install();

// Starts a recording window on the calling thread. `steady` forbids queries
// too (the zero-timeout poll of a fence the code made is the one exception).
void start(bool steady);
struct Window {
    KindCounts counts{};
    std::map<std::string, long> byName;
    std::vector<std::string> violations;
};
Window stop();

}  // namespace gltrace
