#include "video_io.h"

// Windows builds have no ffmpeg pipe: video names are still recognised, and
// opening one reports that video needs the Linux build.
#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#if !defined(_WIN32)
// Passed to posix_spawnp so that the children run with this process's environment.
extern char** environ;
#endif

namespace fxhost {
namespace {

#if !defined(_WIN32)

// Starts `argv` with one end of a pipe as its stdout (childWrites) or stdin,
// and its stderr into `messages` (a file; null: fxhost's own stderr).
// Returns the child's pid and our end of the pipe in `fd`, or -1.
pid_t spawnPiped(const std::vector<std::string>& args, bool childWrites, int& fd, std::FILE* messages) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    const int childEnd = childWrites ? ends[1] : ends[0];
    const int ourEnd = childWrites ? ends[0] : ends[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childEnd, childWrites ? STDOUT_FILENO : STDIN_FILENO);
    if (childWrites) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (messages) posix_spawn_file_actions_adddup2(&actions, fileno(messages), STDERR_FILENO);
    std::vector<std::string> store(args);
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(childEnd);
    if (rc != 0) {
        ::close(ourEnd);
        return -1;
    }
    fd = ourEnd;
    return pid;
}

// A pipe hands over data in pieces, and a 1920x1080 frame is 8,294,400 bytes, so one frame takes
// many reads. An end of data partway through a frame returns false, just as an error does.
bool readFully(int fd, uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Gets an error from a child that has exited only while SIGPIPE is ignored; otherwise the signal
// ends this process.
bool writeFully(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Exit status of a child, or -1 when it did not exit normally.
int reap(pid_t pid) {
    // Waiting also removes the finished child from the process table. An interrupted wait is
    // retried, and a child ended by a signal gives -1.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file for a child's stderr: a file, not a pipe, so that a child with
// thousands of complaints never blocks on a pipe nobody reads yet. Null when
// verbose (the child writes to our stderr) or when no file can be made.
std::FILE* messageFile(bool verbose) {
    if (verbose) return nullptr;
    std::FILE* f = std::tmpfile();
    // Only the child it is made for gets it (as its stderr), not the others.
    if (f) fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
    return f;
}

// What the child wrote into `messages` (its last 64 KiB), folded; closes it.
std::string takeMessages(std::FILE*& messages) {
    if (!messages) return {};
    constexpr long kTail = 64 * 1024;
    std::string text;
    if (std::fseek(messages, 0, SEEK_END) == 0) {
        const long size = std::ftell(messages);
        std::fseek(messages, size > kTail ? size - kTail : 0, SEEK_SET);
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, messages)) > 0;) text.append(buf, n);
    }
    std::fclose(messages);
    messages = nullptr;
    return foldToolMessages(text);
}

// ffmpeg reads "-x" as an option and "proto:..." as a protocol; the "file:"
// prefix makes any name a plain file name.
std::string asFile(const std::string& path) { return "file:" + path; }
#endif

}  // namespace

// Lowers the case of the path alone, so extension must be given in lower case with its dot:
// "CLIP.MP4" matches ".mp4".
bool hasExtension(const std::string& path, const char* extension) {
    const size_t n = std::strlen(extension);
    if (path.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(path[path.size() - n + i])) != extension[i]) return false;
    return true;
}

bool isVideoPath(const std::string& path) {
    for (const char* ext : {".mp4", ".mov", ".avi", ".mkv", ".webm", ".m4v"})
        if (hasExtension(path, ext)) return true;
    return false;
}

bool isMovieOutPath(const std::string& path) {
    for (const char* ext : {".mp4", ".m4v", ".mov", ".mkv"})
        if (hasExtension(path, ext)) return true;
    return false;
}

bool movieCanKeepAlpha(const std::string& path) { return hasExtension(path, ".mov"); }

std::string foldToolMessages(const std::string& text) {
    constexpr size_t kMostMessages = 3;
    std::vector<std::string> kept;
    size_t more = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // "[mov,mp4 @ 0x55d0...] moov atom not found" -> "moov atom not found"
        if (line.size() > 1 && line[0] == '[') {
            const size_t close = line.find("] ");
            if (close != std::string::npos && line.find(" @ ") < close) line.erase(0, close + 2);
        }
        // "file:clip.mp4: Invalid data ..." -> "Invalid data ..."
        if (line.rfind("file:", 0) == 0) {
            const size_t colon = line.find(": ", 5);
            if (colon != std::string::npos) line.erase(0, colon + 2);
        }
        while (!line.empty() && (line.back() == '.' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        bool repeat = false;
        for (const auto& k : kept) repeat = repeat || k == line;
        if (repeat) continue;
        if (kept.size() < kMostMessages)
            kept.push_back(line);
        else
            ++more;
    }
    std::string out;
    for (const auto& k : kept) out += (out.empty() ? "" : "; ") + k;
    if (more > 0) out += "; and " + std::to_string(more) + " more";
    return out;
}

#if defined(_WIN32)

bool VideoReader::open(const std::string& path, std::string& error, bool) {
    error = "cannot read video '" + path + "': this Windows build of fxhost has no video support (use a PNG or JPEG)";
    return false;
}
bool VideoReader::read(Image&) { return false; }
void VideoReader::close() {}

bool VideoWriter::open(const std::string& path, int, int, double, MovieCodec, std::string& error, bool) {
    error = "cannot write video '" + path + "': this Windows build of fxhost has no video support (use a PNG name)";
    return false;
}
bool VideoWriter::write(const Image&, std::string& error) {
    error = "no video support in this build";
    return false;
}
bool VideoWriter::close(std::string&) { return true; }

#else

bool VideoReader::open(const std::string& path, std::string& error, bool verbose) {
    close();
    damage_.clear();
    listedFrames_ = 0;
    if (access(path.c_str(), R_OK) != 0) {
        error = "cannot open video '" + path + "': " + std::strerror(errno);
        return false;
    }
    // Size, frame rate and listed frame count of the first video stream, one
    // "key=value" a line.
    int probeFd = -1;
    std::FILE* probeMessages = messageFile(verbose);
    const pid_t probe = spawnPiped({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=width,height,r_frame_rate,nb_frames", "-of", "default=nw=1", asFile(path)},
                                   true, probeFd, probeMessages);
    if (probe < 0) {
        if (probeMessages) std::fclose(probeMessages);
        error = "cannot run ffprobe (is the ffmpeg package installed?)";
        return false;
    }
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(probeFd, buf, sizeof buf)) > 0 && text.size() < 4096;) text.append(buf, static_cast<size_t>(n));
    ::close(probeFd);
    const int probeStatus = reap(probe);
    const std::string probeSaid = takeMessages(probeMessages);
    auto field = [&text](const char* key) {
        const std::string k = std::string(key) + "=";
        const size_t at = text.rfind(k, 0) == 0 ? 0 : text.find("\n" + k);
        if (at == std::string::npos) return std::string();
        const size_t from = at + (at == 0 ? 0 : 1) + k.size();
        return text.substr(from, text.find('\n', from) - from);
    };
    const long w = std::strtol(field("width").c_str(), nullptr, 10);
    const long h = std::strtol(field("height").c_str(), nullptr, 10);
    if (probeStatus != 0 || w < 1 || h < 1 || w > kMaxImageEdge || h > kMaxImageEdge) {
        error = "cannot read video '" + path + "': no usable video stream";
        if (!probeSaid.empty()) error += " (ffprobe: " + probeSaid + ")";
        return false;
    }
    if (std::string why = checkImageSize(path, w, h); !why.empty()) {
        error = std::move(why);
        return false;
    }
    width_ = static_cast<int>(w);
    height_ = static_cast<int>(h);
    unsigned num = 0, den = 0;
    fps_ = (std::sscanf(field("r_frame_rate").c_str(), "%u/%u", &num, &den) == 2 && den > 0)
               ? static_cast<double>(num) / den
               : 0.0;
    listedFrames_ = std::max(0L, std::strtol(field("nb_frames").c_str(), nullptr, 10));
    messages_ = messageFile(verbose);
    pid_ = spawnPiped({"ffmpeg", "-v", "error", "-nostdin", "-i", asFile(path), "-map", "0:v:0", "-f", "rawvideo",
                       "-pix_fmt", "rgba", "pipe:1"},
                      true, fd_, messages_);
    if (pid_ < 0) {
        close();
        error = "cannot run ffmpeg (is the ffmpeg package installed?)";
        return false;
    }
    return true;
}

bool VideoReader::read(Image& frame) {
    if (fd_ < 0) return false;
    frame.width = width_;
    frame.height = height_;
    frame.rgba.resize(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4);
    if (readFully(fd_, frame.rgba.data(), frame.rgba.size())) return true;
    // The end: what ffmpeg said about the file on the way is its damage.
    finished_ = true;
    ::close(fd_);
    fd_ = -1;
    const int status = reap(pid_);
    pid_ = -1;
    damage_ = takeMessages(messages_);
    if (status != 0 && damage_.empty()) damage_ = "ffmpeg stopped with status " + std::to_string(status);
    return false;
}

void VideoReader::close() {
    // Stopped before the end: ffmpeg would complain about the broken pipe.
    if (pid_ > 0 && !finished_) kill(pid_, SIGKILL);
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) reap(pid_);
    if (messages_) std::fclose(messages_);
    messages_ = nullptr;
    finished_ = false;
    fd_ = -1;
    pid_ = -1;
}

bool VideoWriter::open(const std::string& path, int width, int height, double fps, MovieCodec codec, std::string& error,
                       bool verbose) {
    std::string ignored;
    close(ignored);
    // 4:2:0 halves the chroma in both directions: H.264 takes even sides only.
    const bool evenSides = codec == MovieCodec::kH264;
    encodedWidth_ = evenSides ? (width + 1) / 2 * 2 : width;
    encodedHeight_ = evenSides ? (height + 1) / 2 * 2 : height;
    char size[32], rate[32];
    std::snprintf(size, sizeof size, "%dx%d", encodedWidth_, encodedHeight_);
    std::snprintf(rate, sizeof rate, "%.6g", fps);
    // "-y": overwrite, as still outputs are overwritten too.
    std::vector<std::string> args{"ffmpeg", "-v", "error", "-y",         "-f", "rawvideo", "-pix_fmt",
                                  "rgba",   "-s", size,    "-framerate", rate, "-i",       "pipe:0"};
    // RGB to YUV with the BT.709 matrix, and the file says so: players take
    // an untagged HD file as BT.709 and would shift the colours otherwise.
    const std::vector<std::string> bt709{"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"};
    if (codec == MovieCodec::kH264) {
        args.insert(args.end(), {"-vf", "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p", "-c:v", "libx264",
                                 "-preset", "medium", "-crf", "18", "-profile:v", "high", "-color_range", "tv"});
    } else {
        args.insert(args.end(), {"-vf", "scale=out_color_matrix=bt709:out_range=tv,format=yuva444p10le", "-c:v",
                                 "prores_ks", "-profile:v", "4444", "-vendor", "apl0"});
    }
    args.insert(args.end(), bt709.begin(), bt709.end());
    // The index at the front: a movie plays while it is still downloading.
    if (!hasExtension(path, ".mkv")) args.insert(args.end(), {"-movflags", "+faststart"});
    args.push_back(asFile(path));
    messages_ = messageFile(verbose);
    pid_ = spawnPiped(args, false, fd_, messages_);
    if (pid_ < 0) {
        if (messages_) std::fclose(messages_);
        messages_ = nullptr;
        error = "cannot run ffmpeg (is the ffmpeg package installed?)";
        return false;
    }
    width_ = width;
    height_ = height;
    codec_ = codec;
    path_ = path;
    encoded_.assign(static_cast<size_t>(encodedWidth_) * static_cast<size_t>(encodedHeight_) * 4, 0);
    return true;
}

bool VideoWriter::write(const Image& frame, std::string& error) {
    if (fd_ < 0 || frame.width != width_ || frame.height != height_) {
        error = "video writer for '" + path_ + "' is not open for this frame size";
        return false;
    }
    const bool opaque = codec_ == MovieCodec::kH264;
    const auto ew = static_cast<size_t>(encodedWidth_);
    for (int y = 0; y < encodedHeight_; ++y) {
        const auto sy = static_cast<size_t>(std::min(y, height_ - 1));
        for (int x = 0; x < encodedWidth_; ++x) {
            const auto sx = static_cast<size_t>(std::min(x, width_ - 1));
            const uint8_t* s = &frame.rgba[(sy * static_cast<size_t>(width_) + sx) * 4];
            uint8_t* d = &encoded_[(static_cast<size_t>(y) * ew + static_cast<size_t>(x)) * 4];
            for (int c = 0; c < 3; ++c) d[c] = opaque ? premultiply(s[c], s[3]) : s[c];
            d[3] = opaque ? 255 : s[3];
        }
    }
    if (!writeFully(fd_, encoded_.data(), encoded_.size())) {
        error = "ffmpeg stopped taking frames for '" + path_ + "'";
        if (messages_) {
            std::string said = takeMessages(messages_);
            if (!said.empty()) error += " (ffmpeg: " + said + ")";
        }
        return false;
    }
    return true;
}

bool VideoWriter::close(std::string& error) {
    if (pid_ < 0) return true;
    if (fd_ >= 0) ::close(fd_);
    const int status = reap(pid_);
    fd_ = -1;
    pid_ = -1;
    const std::string said = takeMessages(messages_);
    if (status != 0) {
        error = "ffmpeg failed to write '" + path_ + "'";
        if (!said.empty()) error += " (ffmpeg: " + said + ")";
        return false;
    }
    return true;
}

#endif

}  // namespace fxhost
