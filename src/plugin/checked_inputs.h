// The host's input textures that the driver confirmed, remembered so that a
// host handing over textures from a pool, or ping-ponging between two, makes
// no query on a steady frame: on a threaded driver every query is a round
// trip that stalls the rendering thread. No GL here; the instance asks the
// driver (glIsTexture) for a record this does not know, and tells it the
// answer.
//
// A record is known by its texture name together with the texture's hardware
// size. What makes it unknown again, so that the driver is asked once more:
//  - the same name with another hardware size: the host deleted the texture
//    and made a new one under that name;
//  - a name that none of the last kForgetAfterFrames frames handed over: the
//    host may have deleted and remade it in the meantime (a pool rebuilt);
//  - more names than kCapacity: the one handed over longest ago goes;
//  - the driver's no for the name (forget), or a new GL set-up (clear).
// What it cannot see: a name the host deletes and keeps handing over, frame
// after frame, with the same sizes. Telling that apart takes a query on
// every frame; the frame then binds a deleted name, which GL refuses with an
// error and samples no texture (black), as with a single texture.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "plugin/ffgl_abi.h"

class CheckedInputs {
public:
    static constexpr size_t kCapacity = 16;              // names remembered: a host's pool or ping-pong pair
    static constexpr uint64_t kForgetAfterFrames = 120;  // 2 s at 60 fps

    // One frame's input: true when the name was confirmed with this hardware
    // size and handed over within the last kForgetAfterFrames frames.
    bool known(const ffgl::TextureRecord& record);
    // The driver confirmed the record's name in the frame that `known` just
    // counted.
    void remember(const ffgl::TextureRecord& record);
    // The driver said the name is no texture.
    void forget(uint32_t handle);
    void clear();

private:
    struct Entry {
        uint32_t handle = 0;  // 0: free
        uint32_t hardwareWidth = 0;
        uint32_t hardwareHeight = 0;
        uint64_t lastFrame = 0;
    };
    Entry* find(uint32_t handle);

    std::array<Entry, kCapacity> entries{};
    uint64_t frame = 0;  // frames counted by `known`
};
