// Watches a loaded DLL from outside, for the checks under Wine that drive the
// plugin DLL a host loads (which exports nothing but its entry points):
// - the GL objects it makes and deletes: its imports from opengl32.dll are
//   redirected to counting wrappers (glGenTextures and glDeleteTextures
//   directly; every later function through its wglGetProcAddress), so this
//   must happen before the DLL loads its GL entry points. Every kind the
//   plugin's own counters know (fx::GlKind) is counted, by name as made, so
//   a name made and never bound counts as well;
// - the threads it starts: its imports of CreateThread and _beginthreadex
//   (which MinGW's std::thread calls) are redirected too, and every thread
//   they start is held by a handle of the observer's own until it has ended.
#pragma once

#include <string>

#include "fx/gl_resources.h"

namespace dllobserver {

// Redirects `module`'s imports (again after each LoadLibrary that mapped it
// anew; a module watched already is left as it is). False with `error` set
// when it lacks one of the GL imports or imports no way to start a thread.
bool watch(void* module, std::string& error);

// Objects of one kind the watched module made and has not deleted since.
int liveGlObjects(fx::GlKind kind);
// Objects of one kind the watched module made since `watch`, deleted or not.
// A drawing instance makes every kind; one that stays at zero means the
// observer went blind for it (a lookup the module no longer makes through
// the redirected imports), and its live count would pass unseen.
long madeGlObjects(fx::GlKind kind);
// The live objects of every kind, "2 textures, 0 framebuffers, ..."; `any`
// tells whether one is non-zero.
std::string describeLive(bool& any);

// Threads the watched module started that are still running.
long threadsRunning();
// Threads the watched module started since `watch`.
long threadsStarted();

}  // namespace dllobserver
