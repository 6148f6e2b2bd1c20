// plugmain_replay: feeds a fuzzer's LLVMFuzzerTestOneInput without libFuzzer,
// where libFuzzer does not exist (MinGW-w64) or is not wanted (a quick run in
// the test suite). Inputs come from files and folders named on the command
// line, then from a seeded generator:
//   plugmain_replay [--generate N] [--seconds T] [--seed S] [--max-len B] [--crash-dir DIR] [FILE|DIR]...
// Half of the generated inputs are random bytes (1 to B long), half are files
// given on the command line with a few random edits (bytes changed, inserted,
// removed, copied from another file), so that generated inputs also reach the
// deep states the files reach. The same seed gives the same inputs on every
// system. --seconds T stops generating after T seconds (a long run: N as
// large as wanted). An input that ends the process (an oracle's abort, a crash) is
// written to DIR/crash-<number> first, to be replayed as a file.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

// splitmix64: fixed arithmetic, so a seed names the same inputs everywhere
// (the standard library's distributions differ between implementations).
struct Generator {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
};

Bytes randomInput(Generator& g, size_t maxLen) {
    Bytes b(1 + g.below(maxLen));
    for (uint8_t& x : b) x = static_cast<uint8_t>(g.next());
    return b;
}

Bytes editedInput(Generator& g, const std::vector<Bytes>& files) {
    Bytes b = files[g.below(files.size())];
    const size_t edits = 1 + g.below(4);
    for (size_t e = 0; e < edits; ++e) {
        switch (g.below(4)) {
        case 0:
            if (!b.empty()) b[g.below(b.size())] = static_cast<uint8_t>(g.next());
            break;
        case 1:
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(g.below(b.size() + 1)), static_cast<uint8_t>(g.next()));
            break;
        case 2:
            if (b.size() > 1) b.erase(b.begin() + static_cast<std::ptrdiff_t>(g.below(b.size())));
            break;
        default: {  // a run of bytes from another file over this one
            const Bytes& other = files[g.below(files.size())];
            if (other.empty() || b.empty()) break;
            const size_t from = g.below(other.size()), to = g.below(b.size());
            const size_t n = std::min({1 + g.below(16), other.size() - from, b.size() - to});
            std::copy_n(other.begin() + static_cast<std::ptrdiff_t>(from), n,
                        b.begin() + static_cast<std::ptrdiff_t>(to));
            break;
        }
        }
    }
    if (b.empty()) b.push_back(static_cast<uint8_t>(g.next()));
    return b;
}

bool readFile(const std::filesystem::path& path, Bytes& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The input running now, for the handlers below.
const Bytes* current = nullptr;
std::string crashPath;

void keepCurrentInput() {
    if (!current || crashPath.empty()) return;
    if (std::FILE* f = std::fopen(crashPath.c_str(), "wb")) {
        std::fwrite(current->data(), 1, current->size(), f);
        std::fclose(f);
        std::fprintf(stderr, "plugmain_replay: the input is kept in %s\n", crashPath.c_str());
    }
}

void onFatalSignal(int signal) {
    keepCurrentInput();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

#if defined(_WIN32)
LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info) {
    std::fprintf(stderr, "plugmain_replay: unhandled exception 0x%08lx\n",
                 static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode));
    keepCurrentInput();
    return EXCEPTION_EXECUTE_HANDLER;
}
#endif

int usage() {
    std::fprintf(stderr,
                 "usage: plugmain_replay [--generate N] [--seconds T] [--seed S] [--max-len B] [--crash-dir DIR] "
                 "[FILE|DIR]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long generate = 0, seed = 1, maxLen = 64;
    double timeLimit = 0;  // seconds of generating; 0: no limit
    std::string crashDir = ".";
    std::vector<std::filesystem::path> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--generate" && hasValue)
            generate = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--seconds" && hasValue)
            timeLimit = std::strtod(argv[++i], nullptr);
        else if (a == "--seed" && hasValue)
            seed = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--max-len" && hasValue)
            maxLen = std::max(1ull, std::strtoull(argv[++i], nullptr, 10));
        else if (a == "--crash-dir" && hasValue)
            crashDir = argv[++i];
        else if (a.rfind("--", 0) == 0)
            return usage();
        else
            paths.emplace_back(a);
    }

    // Files in a folder in name order, so that a run is the same everywhere.
    std::vector<std::filesystem::path> files;
    for (const auto& p : paths) {
        if (std::filesystem::is_directory(p)) {
            std::vector<std::filesystem::path> inFolder;
            for (const auto& e : std::filesystem::directory_iterator(p))
                if (e.is_regular_file()) inFolder.push_back(e.path());
            std::sort(inFolder.begin(), inFolder.end());
            files.insert(files.end(), inFolder.begin(), inFolder.end());
        } else {
            files.push_back(p);
        }
    }
    std::vector<Bytes> contents(files.size());
    for (size_t i = 0; i < files.size(); ++i)
        if (!readFile(files[i], contents[i])) {
            std::fprintf(stderr, "plugmain_replay: cannot read %s\n", files[i].string().c_str());
            return 1;
        }

    std::signal(SIGABRT, onFatalSignal);
    std::signal(SIGSEGV, onFatalSignal);
#if defined(_WIN32)
    SetUnhandledExceptionFilter(onUnhandledException);
#endif
    LLVMFuzzerInitialize(&argc, &argv);

    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < contents.size(); ++i) {
        crashPath = crashDir + "/crash-file-" + files[i].filename().string();
        current = &contents[i];
        LLVMFuzzerTestOneInput(contents[i].data(), contents[i].size());
    }
    const auto filesDone = std::chrono::steady_clock::now();
    std::fprintf(stderr, "plugmain_replay: %zu files, generating %llu inputs from seed %llu (up to %llu bytes)\n",
                 contents.size(), generate, seed, maxLen);
    Generator g{seed};
    Bytes input;
    const auto stopAt = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeLimit);
    unsigned long long n = 0;
    for (; n < generate && (timeLimit <= 0 || std::chrono::steady_clock::now() < stopAt); ++n) {
        input = contents.empty() || n % 2 == 0 ? randomInput(g, maxLen) : editedInput(g, contents);
        crashPath = crashDir + "/crash-" + std::to_string(seed) + "-" + std::to_string(n);
        current = &input;
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    current = nullptr;
    const auto end = std::chrono::steady_clock::now();
    const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    std::fprintf(stderr, "plugmain_replay: passed: %zu files in %.1f s, %llu generated inputs in %.1f s\n",
                 contents.size(), seconds(filesDone - start), n, seconds(end - filesDone));
    return 0;
}
