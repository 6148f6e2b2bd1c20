// Whether the driver makes the calling thread wait when a draw samples a
// texture that a draw still queued renders into, with no plugin in the way:
// a heavy 1920 x 1080 pass, then PASSES small passes, each sampling the one
// before when `chained` (otherwise all the same untouched texture), then a
// 1920 x 1080 draw sampling the last small pass. No glFinish between them,
// as in one frame of a host. Prints the mean time of each draw call, in ms,
// on the calling thread: on a driver that orders these in its command
// stream every call returns at once.
//
//   pinprint_bench_sampled_target_wait [PASSES] [chained|unchained]   (defaults: 5, chained)
#include <GL/glew.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "headless_gl.h"

namespace {

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

GLuint program() {
    const char* vs =
        "#version 410 core\nout vec2 uv;\nvoid main() {\n"
        "  vec2 p = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);\n"
        "  uv = p;\n  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n}\n";
    // 24 taps: a pass that costs a software rasteriser a few ms at 1920 x 1080.
    const char* fs =
        "#version 410 core\nin vec2 uv;\nout vec4 o;\nuniform sampler2D t;\nvoid main() {\n"
        "  vec4 a = vec4(0.0);\n  for (int i = 0; i < 24; ++i) a += texture(t, uv + float(i) * 0.001);\n"
        "  o = a / 24.0;\n}\n";
    const GLuint p = glCreateProgram();
    for (const auto& [type, text] : {std::pair{GL_VERTEX_SHADER, vs}, std::pair{GL_FRAGMENT_SHADER, fs}}) {
        const GLuint s = glCreateShader(type);
        glShaderSource(s, 1, &text, nullptr);
        glCompileShader(s);
        glAttachShader(p, s);
        glDeleteShader(s);
    }
    glLinkProgram(p);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const bool chained = argc < 3 || std::strcmp(argv[2], "unchained") != 0;
    constexpr int kRounds = 20, kBigW = 1920, kBigH = 1080, kSmallW = 256, kSmallH = 144;
    fxhost::HeadlessGl gl;
    if (!gl.create()) {
        std::fprintf(stderr, "no GL context: %s\n", gl.error().c_str());
        return 1;
    }
    const GLuint prog = program();
    GLuint vao = 0;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glUseProgram(prog);
    // Target 0 is the large one; the last texture is never rendered into.
    const int count = passes + 2;
    std::vector<GLuint> textures(static_cast<size_t>(count)), framebuffers(static_cast<size_t>(count));
    glGenTextures(count, textures.data());
    glGenFramebuffers(count, framebuffers.data());
    for (int i = 0; i < count; ++i) {
        const bool big = i == 0;
        glBindTexture(GL_TEXTURE_2D, textures[i]);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, big ? kBigW : kSmallW, big ? kBigH : kSmallH, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[i]);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures[i], 0);
    }
    const GLuint untouched = textures[static_cast<size_t>(count - 1)];
    std::vector<double> ms(static_cast<size_t>(passes + 2), 0.0);
    const auto draw = [&](int target, GLuint sampled, size_t slot) {
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[static_cast<size_t>(target)]);
        glViewport(0, 0, target == 0 ? kBigW : kSmallW, target == 0 ? kBigH : kSmallH);
        glBindTexture(GL_TEXTURE_2D, sampled);
        const auto t = Clock::now();
        glDrawArrays(GL_TRIANGLES, 0, 3);
        ms[slot] += msSince(t);
    };
    for (int round = 0; round < kRounds; ++round) {
        glFinish();
        draw(0, untouched, 0);
        for (int p = 1; p <= passes; ++p)
            draw(p, chained && p > 1 ? textures[static_cast<size_t>(p - 1)] : untouched, p);
        draw(0, textures[static_cast<size_t>(passes)], static_cast<size_t>(passes + 1));
    }
    glFinish();
    std::printf("%s: %d small passes (%s), mean ms per draw call of %d rounds:\n  1920 x 1080 first %.3f;",
                gl.describe().c_str(), passes,
                chained ? "each sampling the one before" : "each sampling an untouched texture", kRounds,
                ms[0] / kRounds);
    for (int p = 1; p <= passes; ++p) std::printf(" pass %d %.3f;", p, ms[static_cast<size_t>(p)] / kRounds);
    std::printf(" 1920 x 1080 sampling the last pass %.3f\n", ms[static_cast<size_t>(passes + 1)] / kRounds);
    glDeleteFramebuffers(count, framebuffers.data());
    glDeleteTextures(count, textures.data());
    glDeleteVertexArrays(1, &vao);
    glDeleteProgram(prog);
    gl.destroy();
    return 0;
}
