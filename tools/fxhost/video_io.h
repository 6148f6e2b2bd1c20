// Video in and out through the ffmpeg command line: raw RGBA frames (rows
// top-down, straight alpha, the layout of fxhost::Image) travel through a
// pipe. ffmpeg and ffprobe are started with an argument vector, never
// through a shell, so file names reach them unchanged.
//
// A writer whose ffmpeg has died makes writes fail with EPIPE; the process
// must ignore SIGPIPE for that (fxhost's main does).
#pragma once

#include "image_io.h"

#include <sys/types.h>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fxhost {

// True when `path` ends in `extension` (lower case, with its dot), in any case.
bool hasExtension(const std::string& path, const char* extension);

// Video goes through the ffmpeg command line, which the Windows build does not use.
#if defined(_WIN32)
inline constexpr bool kVideoSupported = false;
#else
inline constexpr bool kVideoSupported = true;
#endif

// True for names this host reads as video (.mp4, .mov, .avi, .mkv, .webm, .m4v).
bool isVideoPath(const std::string& path);

// How a movie is encoded. H.264 in 4:2:0 (yuv420p, BT.709, high profile,
// CRF 18) is what browsers, QuickTime, phones and VJ programs all play; it
// keeps no alpha. ProRes 4444 (yuva444p10le, alpha kept) is what VJ programs
// and editors read for a clip with transparency.
enum class MovieCodec { kH264, kProRes4444 };

// True for names this host writes as movies: .mp4, .m4v, .mkv (H.264) and
// .mov (H.264, or ProRes 4444 with alpha).
bool isMovieOutPath(const std::string& path);
// True when the movie's container can hold ProRes 4444 with alpha (.mov).
bool movieCanKeepAlpha(const std::string& path);
// The output names fxhost knows, for messages.
inline constexpr const char* kOutputFormats =
    ".png (a picture; a numbered sequence with --frames), .mp4, .m4v, .mkv (H.264 movies) and .mov (H.264, or "
    "ProRes 4444 when the frames have transparency or with --alpha)";

// ffmpeg's own lines of one run folded into one text: the "[decoder @ 0x..]"
// and "file:NAME: " prefixes dropped, repeats left out, at most a few
// messages. Empty when ffmpeg said nothing.
std::string foldToolMessages(const std::string& text);

class VideoReader {
public:
    VideoReader() = default;
    VideoReader(const VideoReader&) = delete;
    VideoReader& operator=(const VideoReader&) = delete;
    ~VideoReader() { close(); }

    // With `verbose`, ffmpeg's and ffprobe's own lines go to stderr as they
    // come; otherwise they are kept and folded into the error text or damage().
    bool open(const std::string& path, std::string& error, bool verbose = false);
    // Next frame into `frame`; false at the end of the video or on error.
    bool read(Image& frame);
    void close();

    int width() const { return width_; }
    int height() const { return height_; }
    double fps() const { return fps_; }  // 0 when the file names none
    // Frames the container lists; 0 when it lists none.
    long listedFrames() const { return listedFrames_; }
    // Once read() has returned false: what ffmpeg reported about the file
    // while decoding it (folded), or empty when it read the file cleanly.
    const std::string& damage() const { return damage_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::FILE* messages_ = nullptr;  // ffmpeg's stderr, unless verbose
    int width_ = 0, height_ = 0;
    double fps_ = 0.0;
    long listedFrames_ = 0;
    bool finished_ = false;  // ffmpeg has delivered everything
    std::string damage_;
};

class VideoWriter {
public:
    VideoWriter() = default;
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;
    ~VideoWriter() { std::string ignored; close(ignored); }

    // H.264 needs even sides: an odd width or height is padded by one
    // column or row that repeats the last one (paddedWidth/Height tell).
    bool open(const std::string& path, int width, int height, double fps, MovieCodec codec, std::string& error,
              bool verbose = false);
    bool isOpen() const { return pid_ > 0; }
    // `frame` in straight alpha; an H.264 movie gets it composited on black.
    bool write(const Image& frame, std::string& error);
    // Ends the stream and waits for ffmpeg; false when it reported failure.
    bool close(std::string& error);
    int paddedWidth() const { return encodedWidth_; }
    int paddedHeight() const { return encodedHeight_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::FILE* messages_ = nullptr;
    int width_ = 0, height_ = 0;
    int encodedWidth_ = 0, encodedHeight_ = 0;
    MovieCodec codec_ = MovieCodec::kH264;
    std::vector<uint8_t> encoded_;  // one frame as ffmpeg gets it
    std::string path_;
};

}  // namespace fxhost
