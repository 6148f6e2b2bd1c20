// Every GLSL source the library compiles, assembled by the library's own
// builders, checked by the reference compiler (glslangValidator) as the
// "#version 410 core" it declares. Mesa accepts some things a stricter driver
// rejects; the reference compiler does not. Each fragment program is linked
// with the fullscreen vertex shader, as Program::link pairs them, so the
// vUV interface between the stages is checked too.
//
// The sources are written to PINPRINT_GLSL_DUMP_DIR (<name>.frag,
// fullscreen.vert) with the compiler's output beside them (<name>.log).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/depth.h"
#include "analysis/lowblur.h"
#include "fx/effect_def.h"
#include "fx/gl_resources.h"
#include "fx/glsl.h"
#include "fx/pass_effect.h"
#include "plugin/fx_plugin.h"
#include "subject/subject_passes.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kVersionLine = "#version 410 core\n";

struct Outcome {
    bool started = false;
    int exitCode = -1;
    std::string output;  // stdout and stderr of the compiler, or why it did not run
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// glslangValidator with an argv of its own (no shell), its output in `log`.
Outcome runValidator(const std::vector<std::string>& args, const fs::path& log) {
    Outcome outcome;
    const std::string tool = PINPRINT_GLSLANG_VALIDATOR;
    if (tool.empty() || tool.find("NOTFOUND") != std::string::npos) {
        outcome.output = "glslangValidator was not found when the build was configured: install "
                         "glslang-tools (scripts/install-deps.sh) and configure again";
        return outcome;
    }
    std::vector<std::string> argvText{tool};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int spawnError = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0) {
        outcome.output = "cannot start " + tool + ": " + std::strerror(spawnError);
        return outcome;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.started = true;
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.output = readFile(log);
    return outcome;
}

fs::path dumpDir() {
    const fs::path dir = PINPRINT_GLSL_DUMP_DIR;
    fs::create_directories(dir);
    return dir;
}

// Writes the vertex shader and one fragment program, links them; the
// compiler's verdict.
Outcome checkProgram(const std::string& name, const std::string& fragment) {
    const fs::path dir = dumpDir();
    const fs::path vert = dir / "fullscreen.vert";
    const fs::path frag = dir / (name + ".frag");
    writeFile(vert, fx::kFullscreenVS);
    writeFile(frag, fragment);
    return runValidator({"-l", vert.string(), frag.string()}, dir / (name + ".log"));
}

std::string effectSource() {
    // The look exactly as the plugin creates it, through its registration record.
    const std::unique_ptr<fx::Effect> effect(kEffectDef.create());
    const auto* pass = dynamic_cast<const fx::PassEffect*>(effect.get());
    return pass ? pass->fragmentSource() : std::string();
}

struct ProgramCase {
    const char* name;  // the program's name in the library's log
    std::string (*fragment)();
};

// Every program the library links, with the fragment source it links.
const ProgramCase kPrograms[] = {
    {"effect", effectSource},
    {"copy", FxPlugin::copyPassSource},
    {"subject-down", fx::Subject::downPassSource},
    {"subject-refine", fx::Subject::refinePassSource},
    {"subject-alpha", fx::Subject::alphaPassSource},
    {"depth-down", fx::Depth::downPassSource},
    {"lowblur-down", fx::LowBlur::downPassSource},
    {"lowblur-blur", fx::LowBlur::blurPassSource},
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class Glsl410 : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(Glsl410, CompilesAndLinksWithTheFullscreenVertexShader) {
    const ProgramCase& c = GetParam();
    const std::string fragment = c.fragment();
    ASSERT_FALSE(fragment.empty()) << c.name << ": no source";
    // A driver requires the version directive before anything else, comments included.
    ASSERT_EQ(fragment.rfind(kVersionLine, 0), 0u) << c.name << " does not start with " << kVersionLine;
    ASSERT_EQ(std::string(fx::kFullscreenVS).rfind(kVersionLine, 0), 0u);

    const Outcome outcome = checkProgram(c.name, fragment);
    ASSERT_TRUE(outcome.started) << outcome.output;
    EXPECT_EQ(outcome.exitCode, 0) << c.name << ".frag (in " << PINPRINT_GLSL_DUMP_DIR << ") rejected:\n"
                                   << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(Library, Glsl410, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<ProgramCase>& param) {
                             std::string name = param.param.name;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

// The check must be able to fail: the same builder with a feature that
// 4.10 lacks (an explicit sampler binding arrived with 4.20) and with a
// vertex/fragment interface mismatch.
TEST(Glsl410Check, RejectsWhatA410DriverWould) {
    const struct {
        const char* name;
        const char* pass;
        const char* reason;  // in the compiler's output
    } cases[] = {
        {"reject-binding-420",
         "in vec2 vUV;\nout vec4 fragColor;\nlayout(binding = 0) uniform sampler2D uIn;\n"
         "void main() { fragColor = texture(uIn, vUV); }\n",
         "'binding' : not supported for this version"},
        {"reject-interface",
         "in vec3 vUV;\nout vec4 fragColor;\nuniform sampler2D uIn;\n"
         "void main() { fragColor = texture(uIn, vUV.xy); }\n",
         "Types must match"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = checkProgram(c.name, fx::buildPassSource(c.pass));
        ASSERT_TRUE(outcome.started) << outcome.output;
        EXPECT_NE(outcome.exitCode, 0) << c.name << " was accepted:\n" << outcome.output;
        EXPECT_NE(outcome.output.find(c.reason), std::string::npos) << c.name << ":\n" << outcome.output;
    }
}

}  // namespace
