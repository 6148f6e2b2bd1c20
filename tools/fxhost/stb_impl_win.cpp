// The stb image reader and writer compiled into fxhost.exe: on Linux they come
// from Debian's libstb, which has no Windows build.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image.h>
#include <stb_image_write.h>
