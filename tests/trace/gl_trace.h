// Records every GL call the code in this test executable makes on the calling
// thread, and flags the calls that would stall a host's rendering thread on a
// driver with a threaded command queue: waits, synchronous read-backs, maps of
// buffers whose fence was not seen signalled, and, on steady frames, any call
// outside an allow-list.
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

// Starts a recording window on the calling thread. A `steady` window allows
// only the calls of an allow-list (draws, binds, state, uniforms, uploads,
// read-backs into pack buffers, fences polled without waiting, maps of
// signalled buffers): any other call, queries included, is a violation by
// name. Other windows (creation, mode switches, teardown) may query; their
// queries are counted by name.
void start(bool steady);
struct Window {
    KindCounts counts{};
    std::map<std::string, long> byName;
    std::map<std::string, long> queries;
    std::vector<std::string> violations;
};
Window stop();
// The open window as recorded so far.
const Window& current();

}  // namespace gltrace
