/*
 * Runs a program as a child process and returns its exit status, signal and both output streams as
 * one result. runFxhost builds the argument list and passes it to runCommand, which sends the
 * child's output to files in a fresh scratch directory, polls for its exit under a time limit,
 * then reads the files back and deletes them. For debug runs the captured stderr is then filtered
 * for serious driver reports, each of which becomes a test failure. testPattern stands apart and
 * computes an image from pixel coordinates alone.
 */
#include "fxhost_test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/wait_limit.h"

#include <gtest/gtest.h>

extern char** environ;

namespace e2e {
namespace {

// A file that cannot be opened reads as an empty string, not as an error.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

std::string makeScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fxhost-e2e-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards. On
    // failure the caller gets an empty string.
    if (!mkdtemp(pattern.data())) return {};
    return pattern;
}

RunResult runFxhost(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& cwd) {
    std::vector<std::string> argv{PINPRINT_FXHOST_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const bool debug = !args.empty() && (args[0] == "render" || args[0] == "info");
    // Index 0 is the program path and 1 the command word, so {"render", "a"} becomes path, render,
    // --gl-debug, a.
    if (debug) argv.insert(argv.begin() + 2, "--gl-debug");
    RunResult result = runCommand(argv, env, cwd);
    // ADD_FAILURE does not stop the test, so each serious line is reported and the caller still
    // gets the result.
    if (debug)
        for (const std::string& line : seriousDriverMessages(result.err))
            ADD_FAILURE() << "fxhost's GL driver reported: " << line << "\n" << describe(result);
    return result;
}

std::vector<std::string> seriousDriverMessages(const std::string& output) {
    const std::string tag = "fxhost: gl: ";
    std::vector<std::string> serious;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(tag, 0) != 0) continue;
        const size_t typeEnd = line.find(", ", tag.size());
        // A missing first separator carries npos over to severityEnd, so the one check below
        // covers both.
        const size_t severityEnd = typeEnd == std::string::npos ? typeEnd : line.find(", ", typeEnd + 2);
        if (severityEnd == std::string::npos) continue;
        const std::string type = line.substr(tag.size(), typeEnd - tag.size());
        // For "fxhost: gl: error, high, ..." the tag is 12 characters, typeEnd is 17 and
        // severityEnd 23, which gives "error" and, from 19, the 4 characters "high".
        const std::string severity = line.substr(typeEnd + 2, severityEnd - typeEnd - 2);
        if (type == "error" || severity == "high") serious.push_back(line);
    }
    return serious;
}

RunResult runCommand(const std::vector<std::string>& command, const std::vector<std::string>& env,
                     const std::string& cwd) {
    RunResult result;
    if (command.empty()) return result;
    const std::string dir = makeScratchDir();
    const std::string outPath = dir + "/stdout", errPath = dir + "/stderr";

    std::vector<std::string> argvStore = command;
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> envp;
    // Pointers are taken only once envStore is complete, since growing it could move the strings
    // they point into.
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Files, unlike pipes, cannot fill up and block the child while the parent only waits for its
    // exit.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order added, so the output files are opened before the directory
    // changes.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        result.err = "posix_spawn failed";
        return result;
    }
    // Bounded: a child that hangs (a wait inside it that never ends) is
    // killed and fails the test that ran it, by name.
    int status = 0;
    const testenv::Deadline deadline(testenv::kProcessLimit);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (deadline.passed()) {
            kill(pid, SIGKILL);
            // This blocking wait reaps the killed child and fills status, which the code below
            // decodes as for a normal end.
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "waited " << testenv::kProcessLimit.count() << " s for " << command[0]
                          << " to exit; it never did and was killed";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    rmdir(dir.c_str());
    return result;
}

fxhost::Image testPattern(int width, int height) {
    static const uint8_t kAlphas[] = {255, 128, 1, 0, 64, 200};
    fxhost::Image img;
    img.width = width;
    img.height = height;
    img.rgba.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &img.rgba[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
            p[0] = static_cast<uint8_t>(x * 7);
            p[1] = static_cast<uint8_t>(y * 11);
            p[2] = static_cast<uint8_t>((x + y) * 3);
            // Each row starts two entries further on: x = 1, y = 2 gives index 5, alpha 200.
            p[3] = kAlphas[(x + 2 * y) % 6];
        }
    return img;
}

std::string describe(const RunResult& r) {
    return "exit " + std::to_string(r.exitCode) + ", signal " + std::to_string(r.signal) + "\n--- stdout\n" + r.out +
           "--- stderr\n" + r.err;
}

}  // namespace e2e
