#include "gl_debug.h"

#include <GL/glew.h>

#include <cstdio>
#include <deque>
#include <mutex>

namespace fxhost {
namespace {

// Where one context's reports go. GL keeps the callback and its argument per
// context, so each context that enables debug output gets a route of its own:
// a second context with another sink leaves the first one's reports where
// they were. Routes are never freed, since a driver may still report while a
// context is being destroyed; a process enables output a few times only.
struct Route {
    GlDebugSink sink;
    void* context;
};

std::mutex routesLock;
std::deque<Route>& routes() {
    static auto* all = new std::deque<Route>;  // stable addresses, never destroyed
    return *all;
}

const Route* routeFor(GlDebugSink sink, void* context) {
    std::lock_guard<std::mutex> lock(routesLock);
    for (const Route& r : routes())
        if (r.sink == sink && r.context == context) return &r;
    return &routes().emplace_back(Route{sink, context});
}

void GLAPIENTRY receive(GLenum source, GLenum type, GLuint id, GLenum severity, GLsizei length, const GLchar* text,
                        const void* user) {
    const auto* route = static_cast<const Route*>(user);
    if (!route || !route->sink) return;
    GlDebugMessage m;
    m.source = source;
    m.type = type;
    m.id = id;
    m.severity = severity;
    if (text) m.text = length >= 0 ? std::string(text, static_cast<size_t>(length)) : std::string(text);
    route->sink(m, route->context);
}

const char* typeName(unsigned type) {
    switch (type) {
    case GL_DEBUG_TYPE_ERROR: return "error";
    case GL_DEBUG_TYPE_DEPRECATED_BEHAVIOR: return "deprecated";
    case GL_DEBUG_TYPE_UNDEFINED_BEHAVIOR: return "undefined behaviour";
    case GL_DEBUG_TYPE_PORTABILITY: return "portability";
    case GL_DEBUG_TYPE_PERFORMANCE: return "performance";
    case GL_DEBUG_TYPE_MARKER: return "marker";
    case GL_DEBUG_TYPE_PUSH_GROUP: return "push group";
    case GL_DEBUG_TYPE_POP_GROUP: return "pop group";
    default: return "other";
    }
}

const char* severityName(unsigned severity) {
    switch (severity) {
    case GL_DEBUG_SEVERITY_HIGH: return "high";
    case GL_DEBUG_SEVERITY_MEDIUM: return "medium";
    case GL_DEBUG_SEVERITY_LOW: return "low";
    default: return "notification";
    }
}

const char* sourceName(unsigned source) {
    switch (source) {
    case GL_DEBUG_SOURCE_API: return "api";
    case GL_DEBUG_SOURCE_WINDOW_SYSTEM: return "window system";
    case GL_DEBUG_SOURCE_SHADER_COMPILER: return "shader compiler";
    case GL_DEBUG_SOURCE_THIRD_PARTY: return "third party";
    case GL_DEBUG_SOURCE_APPLICATION: return "application";
    default: return "other";
    }
}

}  // namespace

bool enableGlDebugOutput(GlDebugSink sink, void* context) {
    if (!glDebugMessageCallback || !glDebugMessageControl) return false;
    glEnable(GL_DEBUG_OUTPUT);
    glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
    glDebugMessageControl(GL_DONT_CARE, GL_DONT_CARE, GL_DONT_CARE, 0, nullptr, GL_TRUE);
    glDebugMessageCallback(&receive, routeFor(sink, context));
    return true;
}

void disableGlDebugOutput() {
    if (glDebugMessageCallback) glDebugMessageCallback(nullptr, nullptr);
}

bool isSeriousGlMessage(const GlDebugMessage& message) {
    return message.type == GL_DEBUG_TYPE_ERROR || message.severity == GL_DEBUG_SEVERITY_HIGH;
}

std::string describeGlMessage(const GlDebugMessage& message) {
    return std::string(typeName(message.type)) + ", " + severityName(message.severity) + ", " +
           sourceName(message.source) + ": " + message.text;
}

bool collectGlDriverReports(GlDriverReports& reports) {
    return enableGlDebugOutput(
        [](const GlDebugMessage& message, void* context) {
            auto& r = *static_cast<GlDriverReports*>(context);
            if (++r.all <= GlDriverReports::kPrinted)
                std::fprintf(stderr, "%s: gl: %s\n", r.name, describeGlMessage(message).c_str());
            if (isSeriousGlMessage(message)) ++r.serious;
        },
        &reports);
}

}  // namespace fxhost
