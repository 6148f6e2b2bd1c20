/*
 * Scans a small fixed table linearly and ages its entries by a frame counter that only `known`
 * advances, so `known` runs once per frame, before `remember` stamps an entry with that count.
 */
#include "plugin/checked_inputs.h"

CheckedInputs::Entry* CheckedInputs::find(uint32_t handle) {
    for (Entry& e : entries)
        if (e.handle == handle) return &e;
    return nullptr;
}

bool CheckedInputs::known(const ffgl::TextureRecord& record) {
    ++frame;
    Entry* e = find(record.handle);
    // Last seen at frame 10, an entry still passes at 130 and fails at 131; a miss does not
    // refresh it.
    if (!e || e->hardwareWidth != record.hardwareWidth || e->hardwareHeight != record.hardwareHeight ||
        frame - e->lastFrame > kForgetAfterFrames)
        return false;
    e->lastFrame = frame;
    return true;
}

void CheckedInputs::remember(const ffgl::TextureRecord& record) {
    if (record.handle == 0) return;
    // Reusing the name's own entry keeps a name from occupying two.
    Entry* e = find(record.handle);
    if (!e) {  // a free entry, else the one handed over longest ago
        e = &entries[0];
        for (Entry& candidate : entries) {
            if (candidate.handle == 0) {
                e = &candidate;
                break;
            }
            if (candidate.lastFrame < e->lastFrame) e = &candidate;
        }
    }
    *e = {record.handle, record.hardwareWidth, record.hardwareHeight, frame};
}

void CheckedInputs::forget(uint32_t handle) {
    if (Entry* e = handle ? find(handle) : nullptr) *e = {};
}

// The frame count runs on.
void CheckedInputs::clear() { entries = {}; }
