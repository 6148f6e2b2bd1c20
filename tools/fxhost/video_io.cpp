/*
 * Moves raw RGBA frames between Image buffers and ffmpeg child processes over pipes. Reading first
 * asks ffprobe for the size and rate, then starts a decoder whose output is cut into frames by
 * byte count alone. Writing feeds an encoder the same way, and its close reports whether the file
 * was really finished. Each open closes the previous stream first, and fd_ and pid_ hold -1 while
 * nothing is running. On Windows, opening either kind fails with a message.
 */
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

// Starts `argv` with one end of a pipe as its stdout (childWrites) or stdin.
// Returns the child's pid and our end of the pipe in `fd`, or -1.
pid_t spawnPiped(const std::vector<std::string>& args, bool childWrites, int& fd) {
    // O_CLOEXEC keeps both pipe ends out of the child apart from the copy made by dup2. A child
    // holding a stray write end of its own input would never see that input end.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    const int childEnd = childWrites ? ends[1] : ends[0];
    const int ourEnd = childWrites ? ends[0] : ends[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childEnd, childWrites ? STDOUT_FILENO : STDIN_FILENO);
    // A decoding child gets an empty stdin, so it cannot take input meant for this process.
    if (childWrites) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // argv needs writable strings, so the arguments are copied. The pointers refer into store,
    // which must stay unchanged until the spawn.
    std::vector<std::string> store(args);
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent's copy of the child's end is closed next. If a write end stayed open here,
    // reading would wait forever instead of reporting the end.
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

// Judges by name, without looking at the file or whether it exists.
bool isVideoPath(const std::string& path) {
    for (const char* ext : {".mp4", ".mov", ".avi", ".mkv", ".webm", ".m4v"})
        if (hasExtension(path, ext)) return true;
    return false;
}

#if defined(_WIN32)

bool VideoReader::open(const std::string& path, std::string& error) {
    error = "cannot read video '" + path + "': this Windows build of fxhost has no video support (use a PNG or JPEG)";
    return false;
}
bool VideoReader::read(Image&) { return false; }
void VideoReader::close() {}

bool VideoWriter::open(const std::string& path, int, int, double, std::string& error) {
    error = "cannot write video '" + path + "': this Windows build of fxhost has no video support (use a PNG name)";
    return false;
}
bool VideoWriter::write(const Image&, std::string& error) {
    error = "no video support in this build";
    return false;
}
// Nothing can have been opened, so there is no failure to report.
bool VideoWriter::close(std::string&) { return true; }

#else

bool VideoReader::open(const std::string& path, std::string& error) {
    close();
    // Tested up front so the user sees the system's reason, such as a missing file, instead of a
    // general ffprobe failure.
    if (access(path.c_str(), R_OK) != 0) {
        error = "cannot open video '" + path + "': " + std::strerror(errno);
        return false;
    }
    // Size and frame rate of the first video stream: "width,height,num/den".
    int probeFd = -1;
    const pid_t probe = spawnPiped({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=width,height,r_frame_rate", "-of", "csv=p=0", asFile(path)},
                                   true, probeFd);
    if (probe < 0) {
        error = "cannot run ffprobe (is the ffmpeg package installed?)";
        return false;
    }
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(probeFd, buf, sizeof buf)) > 0 && text.size() < 4096;) text.append(buf, static_cast<size_t>(n));
    ::close(probeFd);
    // The pipe is closed before waiting, so a child with more to say cannot block on a full pipe
    // while this process waits for it.
    const int probeStatus = reap(probe);
    int w = 0, h = 0;
    unsigned num = 0, den = 0;
    // "1920,1080,30000/1001" fills all four fields and gives about 29.97 frames per second. Two
    // fields are enough to go on, since the size is required and the rate is not.
    const int fields = std::sscanf(text.c_str(), "%d,%d,%u/%u", &w, &h, &num, &den);
    if (probeStatus != 0 || fields < 2 || w < 1 || h < 1 || w > kMaxImageEdge || h > kMaxImageEdge) {
        error = "cannot read video '" + path + "': no usable video stream";
        return false;
    }
    if (std::string why = checkImageSize(path, w, h); !why.empty()) {
        error = std::move(why);
        return false;
    }
    width_ = w;
    height_ = h;
    // A missing rate or a zero denominator gives 0.0, meaning the rate is unknown.
    fps_ = (fields == 4 && den > 0) ? static_cast<double>(num) / den : 0.0;
    // Raw video has no headers, so the probed size is what separates one frame from the next. The
    // map option picks the first video stream, the one that was probed.
    pid_ = spawnPiped({"ffmpeg", "-v", "error", "-nostdin", "-i", asFile(path), "-map", "0:v:0", "-f", "rawvideo",
                       "-pix_fmt", "rgba", "pipe:1"},
                      true, fd_);
    if (pid_ < 0) {
        error = "cannot run ffmpeg (is the ffmpeg package installed?)";
        return false;
    }
    return true;
}

bool VideoReader::read(Image& frame) {
    if (fd_ < 0) return false;
    frame.width = width_;
    frame.height = height_;
    // Four bytes per pixel. Widening before the multiplication keeps the product out of int range
    // limits.
    frame.rgba.resize(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4);
    if (readFully(fd_, frame.rgba.data(), frame.rgba.size())) return true;
    // Set at the end of the stream and on a read error, so that close lets ffmpeg exit by itself.
    // The frame may hold partial data after a false return.
    finished_ = true;
    return false;
}

void VideoReader::close() {
    // Stopped before the end: ffmpeg would complain about the broken pipe.
    if (pid_ > 0 && !finished_) kill(pid_, SIGKILL);
    // Closed before the wait, so a child that is still writing does not hang. A repeated close
    // does nothing.
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) reap(pid_);
    finished_ = false;
    fd_ = -1;
    pid_ = -1;
}

bool VideoWriter::open(const std::string& path, int width, int height, double fps, std::string& error) {
    std::string ignored;
    // The result of finishing an earlier video is dropped here; call close first if it matters.
    close(ignored);
    char size[32], rate[32];
    std::snprintf(size, sizeof size, "%dx%d", width, height);
    // Six significant digits: 30000/1001 becomes "29.97".
    std::snprintf(rate, sizeof rate, "%.6g", fps);
    // "-y": overwrite, as still outputs are overwritten too.
    pid_ = spawnPiped({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", size,
                       "-framerate", rate, "-i", "pipe:0", asFile(path)},
                      false, fd_);
    if (pid_ < 0) {
        error = "cannot run ffmpeg (is the ffmpeg package installed?)";
        return false;
    }
    width_ = width;
    height_ = height;
    path_ = path;
    return true;
}

bool VideoWriter::write(const Image& frame, std::string& error) {
    // A frame of another size would shift the start of every later frame in the raw stream, so it
    // is refused before any byte is sent.
    if (fd_ < 0 || frame.width != width_ || frame.height != height_) {
        error = "video writer for '" + path_ + "' is not open for this frame size";
        return false;
    }
    if (!writeFully(fd_, frame.rgba.data(), frame.rgba.size())) {
        error = "ffmpeg stopped taking frames for '" + path_ + "'";
        return false;
    }
    return true;
}

// Closing the pipe tells ffmpeg that the input has ended, and it then finishes the file. This must
// precede the wait, or each process would wait for the other. Success is known only from this
// result, since write merely shows that the bytes were taken. The fields are reset before the
// status test, so a second close returns true.
bool VideoWriter::close(std::string& error) {
    if (pid_ < 0) return true;
    if (fd_ >= 0) ::close(fd_);
    const int status = reap(pid_);
    fd_ = -1;
    pid_ = -1;
    if (status != 0) {
        error = "ffmpeg failed to write '" + path_ + "'";
        return false;
    }
    return true;
}

#endif

}  // namespace fxhost
