// Video in and out through the ffmpeg command line: raw RGBA frames (rows
// top-down, straight alpha, the layout of fxhost::Image) travel through a
// pipe. ffmpeg and ffprobe are started with an argument vector, never
// through a shell, so file names reach them unchanged.
//
// A writer whose ffmpeg has died makes writes fail with EPIPE; the process
// must ignore SIGPIPE for that (fxhost's main does).
#pragma once

#include "image_io.h"

#include <string>
#include <sys/types.h>

namespace fxhost {

// True when `path` ends in `extension` (lower case, with its dot), in any case.
bool hasExtension(const std::string& path, const char* extension);

// True for names this host treats as video (.mp4, .mov, .avi, .mkv, .webm, .m4v).
bool isVideoPath(const std::string& path);

class VideoReader {
public:
    VideoReader() = default;
    VideoReader(const VideoReader&) = delete;
    VideoReader& operator=(const VideoReader&) = delete;
    ~VideoReader() { close(); }

    bool open(const std::string& path, std::string& error);
    // Next frame into `frame`; false at the end of the video or on error.
    bool read(Image& frame);
    void close();

    int width() const { return width_; }
    int height() const { return height_; }
    double fps() const { return fps_; }  // 0 when the file names none

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int width_ = 0, height_ = 0;
    double fps_ = 0.0;
    bool finished_ = false;  // ffmpeg has delivered everything
};

class VideoWriter {
public:
    VideoWriter() = default;
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;
    ~VideoWriter() { std::string ignored; close(ignored); }

    bool open(const std::string& path, int width, int height, double fps, std::string& error);
    bool write(const Image& frame, std::string& error);
    // Ends the stream and waits for ffmpeg; false when it reported failure.
    bool close(std::string& error);

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int width_ = 0, height_ = 0;
    std::string path_;
};

}  // namespace fxhost
