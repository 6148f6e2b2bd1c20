// Helpers shared by the end-to-end tests of fxhost: running the command with
// an argument vector (never through a shell) and scratch files.
#pragma once

#include "image_io.h"

#include <string>
#include <vector>

namespace e2e {

struct RunResult {
    int exitCode = -1;     // -1 when the process did not exit normally
    int signal = 0;        // terminating signal, 0 when it exited
    std::string out, err;
};

// Runs the program `argv[0]` (a path, not searched) with `argv`; `env`
// entries ("NAME=value") are added to the current environment; `cwd`, when
// not empty, is the folder it starts in.
RunResult runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     const std::string& cwd = {});

// runCommand with PINPRINT_FXHOST_PATH and `args`. `render` and `info` run
// with a debug GL context (--gl-debug, right after the command word): a driver
// error or a high-severity report in fxhost's output fails the calling test.
RunResult runFxhost(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                    const std::string& cwd = {});

// The lines of fxhost's output that report a driver error or a message of
// high severity ("fxhost: gl: TYPE, SEVERITY, SOURCE: TEXT").
std::vector<std::string> seriousDriverMessages(const std::string& output);

// A fresh empty directory under the system's temporary folder.
std::string makeScratchDir();

// A picture with a distinct colour and alpha per pixel, so that any flip,
// shift or channel swap shows: r = x*7, g = y*11, b = (x+y)*3 (mod 256),
// alpha cycling through 255, 128, 1, 0, 64 and 200.
fxhost::Image testPattern(int width, int height);

std::string describe(const RunResult& r);

}  // namespace e2e
