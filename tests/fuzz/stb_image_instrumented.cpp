// The stb image reader compiled into the picture fuzzer, so that its branches
// carry coverage counters; the same Debian header that libstb is built from.
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
