/*
 * Counts live GL objects kind by kind: a throwaway object shows the driver's next name, that name
 * sets how far to scan, and the driver is asked about each name in the range. A GlName value is
 * the index into both the counts and the printed words, so enum and table must keep the same
 * order. The context to be counted must be current.
 */
#include "gl_names.h"

#include <GL/glew.h>

namespace fxhost {

namespace {

// The next name the driver hands out for `kind`; the probe object is deleted
// again at once.
GLuint nextName(GlName kind) {
    // Stays 0 when the driver creates nothing, which countGlNames reports as a failure.
    GLuint name = 0;
    switch (kind) {
    case GlName::Texture:
        glGenTextures(1, &name);
        glDeleteTextures(1, &name);
        break;
    case GlName::Framebuffer:
        glGenFramebuffers(1, &name);
        glDeleteFramebuffers(1, &name);
        break;
    case GlName::VertexArray:
        glGenVertexArrays(1, &name);
        glDeleteVertexArrays(1, &name);
        break;
    case GlName::Buffer:
        glGenBuffers(1, &name);
        glDeleteBuffers(1, &name);
        break;
    case GlName::Program:
        name = glCreateProgram();
        glDeleteProgram(name);
        break;
    case GlName::Shader:
        name = glCreateShader(GL_VERTEX_SHADER);
        glDeleteShader(name);
        break;
    case GlName::Sampler:
        glGenSamplers(1, &name);
        glDeleteSamplers(1, &name);
        break;
    case GlName::Count: break;
    }
    return name;
}

bool alive(GlName kind, GLuint name) {
    switch (kind) {
    case GlName::Texture: return glIsTexture(name) == GL_TRUE;
    case GlName::Framebuffer: return glIsFramebuffer(name) == GL_TRUE;
    case GlName::VertexArray: return glIsVertexArray(name) == GL_TRUE;
    case GlName::Buffer: return glIsBuffer(name) == GL_TRUE;
    case GlName::Program: return glIsProgram(name) == GL_TRUE;
    case GlName::Shader: return glIsShader(name) == GL_TRUE;
    case GlName::Sampler: return glIsSampler(name) == GL_TRUE;
    case GlName::Count: break;
    }
    return false;
}

// Follows the enum's order, not that of the switches above; the assertion below checks only the
// length, so swapped words would still compile.
const char* const kNames[] = {"textures", "framebuffers", "programs", "vertex arrays",
                              "buffers",  "shaders",      "samplers"};
static_assert(sizeof kNames / sizeof kNames[0] == static_cast<size_t>(GlName::Count));

}  // namespace

bool countGlNames(GlNameCounts& counts, std::string& error) {
    for (size_t k = 0; k < counts.size(); ++k) {
        const auto kind = static_cast<GlName>(k);
        const GLuint next = nextName(kind);
        if (next == 0 || next > kGlNameCeiling) {
            error = std::string("the driver's next ") + kNames[k] + " name is " + std::to_string(next) +
                    ", beyond the scan's ceiling " + std::to_string(kGlNameCeiling);
            return false;
        }
        // A next name of 12 still scans 1 to 4096, while 5000 scans 1 to 5000.
        const GLuint last = next > kGlNameFloor ? next : kGlNameFloor;
        long n = 0;
        for (GLuint name = 1; name <= last; ++name) n += alive(kind, name) ? 1 : 0;
        counts[k] = n;
    }
    // Empties the error flags, so that none raised during the scan turns up in the caller's next
    // check.
    while (glGetError() != GL_NO_ERROR) {
    }
    return true;
}

std::string describeGlNames(const GlNameCounts& counts) {
    std::string text;
    for (size_t k = 0; k < counts.size(); ++k)
        text += std::to_string(counts[k]) + " " + kNames[k] + (k + 1 < counts.size() ? ", " : "");
    return text;
}

}  // namespace fxhost
