#include "nn/neural_net.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <new>
#include <stdexcept>

namespace fx {

float halfToFloat(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h >> 15) << 31;
    const uint32_t exponent = (h >> 10) & 0x1Fu;
    const uint32_t fraction = h & 0x3FFu;
    uint32_t bits;
    if (exponent == 0) {
        // Zero or subnormal: fraction * 2^-24, exact in single precision.
        bits = std::bit_cast<uint32_t>(static_cast<float>(fraction) * 0x1p-24f);
    } else if (exponent == 31) {
        // Infinity, or the canonical quiet NaN (payload dropped).
        bits = fraction == 0 ? 0x7F800000u : 0x7FC00000u;
    } else {
        // (fraction + 1024) * 2^(exponent - 25): rebias 15 -> 127.
        bits = ((exponent + 112u) << 23) | (fraction << 13);
    }
    return std::bit_cast<float>(bits | sign);
}

namespace {

size_t elementCount(const TensorShape& s) {
    const int64_t n = static_cast<int64_t>(s.n) * s.h * s.w * s.c;
    if (n < 0) throw std::length_error("negative tensor size");
    return static_cast<size_t>(n);
}

// Bytes of depthwise output a fused separable pass keeps between its two
// halves: a band of whole rows, at least one. Half of a typical L2: bands of
// 24 and 64 KB measured slower, 400 KB no faster than separate passes.
constexpr size_t kBandBytes = 128 * 1024;

bool ownsWeights(int32_t type) {
    return type == kOpConv2D || type == kOpDepthwiseConv2D || type == kOpTransposeConv2D;
}

}  // namespace

bool NeuralNet::load(const ModelDesc& model) {
    try {
        build(model);
    } catch (...) {
        // A load cut short (out of memory) must not count as loaded: a half
        // list of operators with no arguments would run as nothing and
        // publish zeros for ever. Empty, the caller loads again next time.
        clear();
        throw;
    }
    return true;
}

namespace {
// Empties a container and gives its memory back (clear() keeps the capacity).
template <class Container>
void releaseMemory(Container& c) {
    Container().swap(c);
}
}  // namespace

void NeuralNet::clear() {
    releaseMemory(opArgs);
    releaseMemory(chained);
    releaseMemory(preparedOps);
    releaseMemory(buffers);
    releaseMemory(scratch);
    releaseMemory(arena);
    releaseMemory(tensorAt);
    releaseMemory(shapes);
    inputIndex = 0;
    outputIndex0 = 0;
    outputIndex1 = 0;
}

void NeuralNet::build(const ModelDesc& model) {
    // A reload starts from nothing: every array of the earlier model is given
    // back before the new ones are made, so a net never holds two models' worth.
    clear();
    const size_t tensorCount = model.tensorCount > 0 ? static_cast<size_t>(model.tensorCount) : 0;
    shapes.assign(model.tensors, model.tensors + tensorCount);
    buffers.resize(tensorCount);
    for (size_t i = 0; i < tensorCount; ++i) {
        buffers[i].assign(elementCount(shapes[i]), 0.0f);
    }
    inputIndex = model.inputTensor;
    outputIndex0 = model.outputTensor0;
    outputIndex1 = model.outputCount > 1 ? model.outputTensor1 : model.outputTensor0;

    const size_t opCount = model.opCount > 0 ? static_cast<size_t>(model.opCount) : 0;
    preparedOps.reserve(opCount);
    opArgs.reserve(opCount);

    auto shapeOf = [&](int32_t index) {
        return index >= 0 && static_cast<size_t>(index) < tensorCount ? shapes[static_cast<size_t>(index)]
                                                                       : TensorShape{0, 0, 0, 0};
    };

    for (size_t k = 0; k < opCount; ++k) {
        const OpRecord& r = model.ops[k];
        PreparedOp op;
        op.type = r.type;
        op.input = r.input;
        op.input2 = r.input2;
        op.output = r.output;
        op.strideX = r.strideX;
        op.strideY = r.strideY;
        op.padMode = r.padMode;
        op.activation = r.activation;
        op.weightOffset = r.weightOffset;
        op.biasOffset = r.biasOffset;
        op.kernelH = r.kernelH;
        op.kernelW = r.kernelW;
        if (ownsWeights(r.type)) {
            const int64_t cout = shapeOf(r.output).c;
            const int64_t cin = r.type == kOpDepthwiseConv2D ? 1 : shapeOf(r.input).c;
            const int64_t count = static_cast<int64_t>(r.kernelH) * cout * r.kernelW * cin;
            // The count is a 32-bit quantity of the format; anything outside it
            // cannot be a real kernel.
            if (count < 0 || count > std::numeric_limits<int32_t>::max()) throw std::bad_array_new_length();
            const size_t n = static_cast<size_t>(count);
            const uint16_t* src = model.weights + r.weightOffset;
            op.weights.resize(n);
            if (r.type == kOpConv2D) {
                // Stored [Cout][kh][kw][Cin]; the kernels want [kh][kw][Cin][Cout].
                const size_t co_n = static_cast<size_t>(cout), ci_n = static_cast<size_t>(cin);
                const size_t taps = static_cast<size_t>(r.kernelH) * static_cast<size_t>(r.kernelW);
                for (size_t co = 0; co < co_n; ++co)
                    for (size_t t = 0; t < taps; ++t)
                        for (size_t ci = 0; ci < ci_n; ++ci)
                            op.weights[(t * ci_n + ci) * co_n + co] = halfToFloat(src[(co * taps + t) * ci_n + ci]);
            } else {
                for (size_t i = 0; i < n; ++i) op.weights[i] = halfToFloat(src[i]);
            }
            op.bias.assign(static_cast<size_t>(cout), 0.0f);
            if (r.biasOffset >= 0) {
                for (size_t i = 0; i < op.bias.size(); ++i) op.bias[i] = halfToFloat(model.weights[static_cast<size_t>(r.biasOffset) + i]);
            }
        }
        preparedOps.push_back(std::move(op));
    }

    // Resolve every operator's arrays once; `run` then only computes.
    auto dataOf = [&](int32_t index) -> float* {
        return index >= 0 && static_cast<size_t>(index) < tensorCount ? buffers[static_cast<size_t>(index)].data()
                                                                       : nullptr;
    };
    auto sizeOf = [&](int32_t index) -> size_t {
        return index >= 0 && static_cast<size_t>(index) < tensorCount ? buffers[static_cast<size_t>(index)].size() : 0;
    };
    for (size_t k = 0; k < opCount; ++k) {
        const PreparedOp& op = preparedOps[k];
        nn::OpArgs a;
        a.rec = model.ops[k];
        if (op.type > 0 && op.type < nn::kKernelSlots) {
            a.x = dataOf(op.input);
            a.x2 = dataOf(op.input2);
            a.y = dataOf(op.output);
            a.in = shapeOf(op.input);
            a.in2 = shapeOf(op.input2);
            a.out = shapeOf(op.output);
            a.xSize = sizeOf(op.input);
            a.x2Size = sizeOf(op.input2);
            a.ySize = sizeOf(op.output);
            a.weights = op.weights.empty() ? nullptr : op.weights.data();
            a.bias = op.bias.empty() ? nullptr : op.bias.data();
        } else {
            a.rec.type = 0;  // any other code does nothing
        }
        opArgs.push_back(a);
    }

    // A zero Pad of rows and columns whose result only the next operator, a
    // Valid convolution, reads is folded into that convolution: it reads the
    // Pad's input and skips the taps on the zeros instead, one full copy of
    // the tensor less. Skipping a tap that adds 0 * w leaves the sum's bits
    // as they were unless the sum is -0 at that point, which only a -0 bias
    // can start, or w is not finite; such a convolution keeps its Pad.
    std::vector<int32_t> readCount(tensorCount, 0);
    for (const nn::OpArgs& a : opArgs) {
        if (a.rec.type == 0) continue;
        for (int32_t t : {a.rec.input, a.rec.input2})
            if (t >= 0 && static_cast<size_t>(t) < tensorCount) ++readCount[static_cast<size_t>(t)];
    }
    for (size_t k = 0; k + 1 < opArgs.size(); ++k) {
        nn::OpArgs& pad = opArgs[k];
        nn::OpArgs& conv = opArgs[k + 1];
        const PreparedOp& convOp = preparedOps[k + 1];
        if (pad.rec.type != kOpPad || pad.x == nullptr || pad.y == nullptr) continue;
        const bool convolution = conv.rec.type == kOpConv2D || conv.rec.type == kOpDepthwiseConv2D;
        const bool pointwise =
            conv.rec.kernelH == 1 && conv.rec.kernelW == 1 && conv.rec.strideX == 1 && conv.rec.strideY == 1;
        const int32_t rowsBefore = pad.rec.strideX, colsBefore = pad.rec.padMode, chansBefore = pad.rec.weightOffset;
        const bool zerosAroundOnly = rowsBefore >= 0 && colsBefore >= 0 && chansBefore == 0 && pad.in.c == pad.out.c &&
                                     rowsBefore + pad.in.h <= pad.out.h && colsBefore + pad.in.w <= pad.out.w;
        const int32_t padded = pad.rec.output;
        const bool readOnce = conv.rec.input == padded && readCount[static_cast<size_t>(padded)] == 1 &&
                              padded != outputIndex0 && padded != outputIndex1;
        if (!convolution || pointwise || conv.rec.padMode != kPadValid || !zerosAroundOnly || !readOnce ||
            conv.x != pad.y)
            continue;
        const auto finite = [](float v) { return v - v == 0.0f; };
        if (!std::all_of(convOp.weights.begin(), convOp.weights.end(), finite) ||
            std::any_of(convOp.bias.begin(), convOp.bias.end(),
                        [](float b) { return std::bit_cast<uint32_t>(b) == 0x80000000u; }))
            continue;
        conv.x = pad.x;
        conv.in = pad.in;
        conv.xSize = pad.xSize;
        conv.padTop = rowsBefore;
        conv.padLeft = colsBefore;
        pad.rec.type = 0;
    }

    // A convolution directly followed by HardSwish, Relu or Relu6 of its
    // output computes both arrays in one pass; the elementwise operator then
    // has nothing left to do. Every array the rest of the net reads still
    // receives the same values.
    for (size_t k = 0; k + 1 < opArgs.size(); ++k) {
        nn::OpArgs& conv = opArgs[k];
        nn::OpArgs& act = opArgs[k + 1];
        const bool convolution = conv.rec.type == kOpConv2D || conv.rec.type == kOpDepthwiseConv2D;
        const bool elementwise = act.rec.type == kOpHardSwish || act.rec.type == kOpRelu || act.rec.type == kOpRelu6;
        if (convolution && elementwise && act.rec.input == conv.rec.output && act.rec.output != conv.rec.output &&
            act.ySize == conv.ySize && act.y != nullptr && conv.y != nullptr) {
            conv.y2 = act.y;
            conv.y2Op = act.rec.type;
            act.rec.type = 0;
        }
    }
    // Then an Add right after such a pass (a residual connection) that adds
    // the convolution's result, or its fused elementwise result, to another
    // tensor of the same size joins the pass as well: element by element,
    // with the Add's own operand order and activation. The other operand was
    // computed by an earlier operator, so it is complete when the pass runs;
    // the Add must not write over the convolution's input, which the pass is
    // still reading.
    for (size_t k = 0; k < opArgs.size(); ++k) {
        nn::OpArgs& conv = opArgs[k];
        if ((conv.rec.type != kOpConv2D && conv.rec.type != kOpDepthwiseConv2D) || conv.y == nullptr) continue;
        const size_t next = conv.y2 != nullptr ? k + 2 : k + 1;
        if (next >= opArgs.size()) continue;
        nn::OpArgs& sum = opArgs[next];
        if (sum.rec.type != kOpAdd || sum.y == nullptr || sum.ySize != conv.ySize) continue;
        const int32_t value = conv.y2 != nullptr ? preparedOps[k + 1].output : conv.rec.output;
        const bool valueFirst = sum.rec.input == value;
        const int32_t other = valueFirst ? sum.rec.input2 : sum.rec.input;
        if ((!valueFirst && sum.rec.input2 != value) || other == value || other == conv.rec.output ||
            sizeOf(other) != conv.ySize || sum.rec.output == value || sum.rec.output == other ||
            sum.rec.output == conv.rec.input || sum.y == conv.x)
            continue;
        conv.y3 = sum.y;
        conv.addend = dataOf(other);
        conv.addendFirst = !valueFirst;
        conv.addReadsY2 = conv.y2 != nullptr;
        conv.y3Activation = sum.rec.activation;
        sum.rec.type = 0;
    }
    // Likewise an Add right after a nearest-neighbour Resize (a decoder's
    // upsampling joined by a skip connection), or right after a Mul (a
    // squeeze-excitation scale joined by its residual connection), adds each
    // copied element or product, after the Mul's activation, to the other
    // operand in that operator's pass.
    for (size_t k = 0; k + 1 < opArgs.size(); ++k) {
        nn::OpArgs& pass = opArgs[k];
        nn::OpArgs& sum = opArgs[k + 1];
        const bool nearestCopy =
            pass.rec.type == kOpResize && pass.rec.padMode == 1 && pass.rec.activation == 0 && pass.in.c == pass.out.c;
        if ((!nearestCopy && pass.rec.type != kOpMul) || pass.y == nullptr || pass.y3 != nullptr ||
            sum.rec.type != kOpAdd || sum.y == nullptr || sum.ySize != pass.ySize)
            continue;
        const int32_t value = pass.rec.output;
        const bool valueFirst = sum.rec.input == value;
        const int32_t other = valueFirst ? sum.rec.input2 : sum.rec.input;
        if ((!valueFirst && sum.rec.input2 != value) || other == value || sizeOf(other) != pass.ySize ||
            sum.rec.output == value || sum.rec.output == other || sum.y == pass.x || sum.y == pass.x2)
            continue;
        pass.y3 = sum.y;
        pass.addend = dataOf(other);
        pass.addendFirst = !valueFirst;
        pass.y3Activation = sum.rec.activation;
        sum.rec.type = 0;
    }
    // A nearest-neighbour Resize whose result only the next operator, a 1x1
    // stride-1 Conv2D, reads is moved behind that convolution (a depth or
    // mask head on an upsampled map): the convolution computes each pixel
    // from that pixel's channels alone and the Resize copies whole pixels, so
    // convolving the small map and copying the results gives the same bits
    // with a quarter of the multiply-adds, and the wide upsampled map is
    // never written. The small result lives in an array of its own.
    for (size_t k = 0; k + 1 < opArgs.size(); ++k) {
        nn::OpArgs& up = opArgs[k];
        nn::OpArgs& conv = opArgs[k + 1];
        const int32_t resized = up.rec.output;
        if (up.rec.type != kOpResize || up.rec.padMode != 1 || up.y == nullptr || up.y3 != nullptr ||
            up.in.c != up.out.c || conv.rec.type != kOpConv2D || conv.rec.kernelH != 1 || conv.rec.kernelW != 1 ||
            conv.rec.strideX != 1 || conv.rec.strideY != 1 || conv.x != up.y || conv.y == nullptr ||
            conv.y2 != nullptr || conv.y3 != nullptr || conv.out.h != up.out.h || conv.out.w != up.out.w ||
            readCount[static_cast<size_t>(resized)] != 1 || resized == outputIndex0 || resized == outputIndex1)
            continue;
        const TensorShape small{1, up.in.h, up.in.w, conv.out.c};
        scratch.emplace_back(elementCount(small), 0.0f);
        nn::OpArgs first = conv, second = up;
        first.x = up.x;
        first.in = up.in;
        first.xSize = up.xSize;
        first.y = scratch.back().data();
        first.out = small;
        first.ySize = scratch.back().size();
        second.x = first.y;
        second.in = small;
        second.xSize = first.ySize;
        second.y = conv.y;
        second.out = conv.out;
        second.ySize = conv.ySize;
        up = first;
        conv = second;
    }
    // A fused pass need not store an array that only the pass itself reads:
    // its streams would cost memory bandwidth for values nobody looks at.
    std::vector<const float*> kept{dataOf(outputIndex0), dataOf(outputIndex1)};
    for (const nn::OpArgs& a : opArgs) {
        if (a.rec.type == 0) continue;
        kept.insert(kept.end(), {a.x, a.x2, a.addend});
    }
    auto isKept = [&](const float* p) { return std::find(kept.begin(), kept.end(), p) != kept.end(); };
    for (nn::OpArgs& a : opArgs) {
        if (a.y2 == nullptr && a.y3 == nullptr) continue;
        a.storeY = isKept(a.y);
        if (a.y2 != nullptr && a.y3 != nullptr) a.storeY2 = isKept(a.y2);
    }
    // A depthwise convolution whose result only the next operator, a 1x1
    // stride-1 Conv2D, reads (the two halves of a separable convolution) runs
    // that convolution in its own pass, a band of rows at a time: the band is
    // still in cache when the pointwise convolution reads it, and the full
    // depthwise array is neither written nor read back. Both compute every
    // output element as before, so the bits do not change.
    chained.reserve(opArgs.size());
    for (size_t k = 0; k + 1 < opArgs.size(); ++k) {
        nn::OpArgs& dw = opArgs[k];
        nn::OpArgs& pw = opArgs[k + 1];
        const int32_t mid = dw.rec.output;
        if (dw.rec.type != kOpDepthwiseConv2D || dw.x == nullptr || dw.y == nullptr || dw.y2 != nullptr ||
            dw.y3 != nullptr || pw.rec.type != kOpConv2D || pw.rec.kernelH != 1 || pw.rec.kernelW != 1 ||
            pw.rec.strideX != 1 || pw.rec.strideY != 1 || pw.x != dw.y || pw.y == nullptr || pw.in.h != dw.out.h ||
            pw.in.w != dw.out.w || pw.in.c != dw.out.c || pw.out.h != dw.out.h || pw.out.w != dw.out.w || mid < 0 ||
            static_cast<size_t>(mid) >= tensorCount || readCount[static_cast<size_t>(mid)] != 1 ||
            mid == outputIndex0 || mid == outputIndex1 || pw.y == dw.x || pw.y2 == dw.x || pw.y3 == dw.x)
            continue;
        const size_t rowFloats = static_cast<size_t>(dw.out.w) * static_cast<size_t>(dw.out.c);
        if (rowFloats == 0 || dw.out.h < 1) continue;
        const size_t rows =
            std::clamp<size_t>(kBandBytes / (rowFloats * sizeof(float)), 1, static_cast<size_t>(dw.out.h));
        // Each band reads the pointwise weights again: worth it only when a
        // band has at least as many pixels as the weights have output
        // channels. (Small deep maps, which stay in cache anyway, measured
        // slower fused.)
        if (rows * static_cast<size_t>(dw.out.w) < static_cast<size_t>(pw.out.c)) continue;
        scratch.emplace_back(rows * rowFloats, 0.0f);
        chained.push_back(pw);
        dw.pointwise = &chained.back();
        dw.band = scratch.back().data();
        dw.bandRows = static_cast<int32_t>(rows);
        pw.rec.type = 0;
    }
    shareMemory();
}

// Every array a step writes first and that is no input or output of the net
// (see build) gets its place in one arena, where arrays that no step uses at
// the same time share memory: each step then writes into memory that an
// earlier step used a moment ago, still in cache, instead of into an array
// last touched a whole run before. The arrays keep their sizes and every
// kernel sees the same values, so the bits do not change.
// This is a deliberate departure from the executor's first design, which gave
// every tensor an array of its own and reused none between tensors: sharing
// changes no output bit (tests/nn/shared_memory_test.cpp checks that no value
// is overwritten before its last reader) and halves the memory of a loaded net,
// so it stays. The input and the outputs are never shared.
void NeuralNet::shareMemory() {
    struct Use {
        size_t first = 0, last = 0;
        bool seen = false, writtenFirst = false;
        size_t floats = 0;
        size_t offset = 0;
    };
    std::vector<std::pair<float*, size_t>> arrays;  // base, floats
    for (auto& b : buffers) arrays.emplace_back(b.data(), b.size());
    for (auto& b : scratch) arrays.emplace_back(b.data(), b.size());
    std::vector<Use> use(arrays.size());
    auto find = [&](const float* p) -> Use* {
        if (p == nullptr) return nullptr;
        for (size_t i = 0; i < arrays.size(); ++i)
            if (arrays[i].first == p && arrays[i].second > 0) return &use[i];
        return nullptr;
    };
    auto touch = [&](const float* p, size_t step, bool write) {
        Use* u = find(p);
        if (u == nullptr) return;
        if (!u->seen) {
            u->seen = true;
            u->first = step;
            u->writtenFirst = write;  // read first: it holds data from outside the run
        }
        u->last = step;
    };
    for (size_t k = 0; k < opArgs.size(); ++k) {
        const nn::OpArgs& a = opArgs[k];
        if (a.rec.type == 0) continue;
        for (const nn::OpArgs* s : {&a, a.pointwise}) {
            if (s == nullptr) continue;
            touch(s->y, k, true);
            touch(s->y2, k, true);
            touch(s->y3, k, true);
        }
        touch(a.band, k, true);
        for (const nn::OpArgs* s : {&a, a.pointwise}) {
            if (s == nullptr) continue;
            touch(s->x, k, false);
            touch(s->x2, k, false);
            touch(s->addend, k, false);
        }
    }
    for (const int32_t t : {inputIndex, outputIndex0, outputIndex1})
        if (t >= 0 && static_cast<size_t>(t) < buffers.size())
            if (Use* u = find(buffers[static_cast<size_t>(t)].data())) u->writtenFirst = false;

    // Largest first, each at the lowest offset that overlaps no array used
    // during any of its steps; offsets on cache lines.
    std::vector<size_t> order;
    for (size_t i = 0; i < arrays.size(); ++i) {
        use[i].floats = arrays[i].second;
        if (use[i].seen && use[i].writtenFirst) order.push_back(i);
    }
    std::sort(order.begin(), order.end(), [&](size_t l, size_t r) {
        return use[l].floats != use[r].floats ? use[l].floats > use[r].floats : l < r;
    });
    constexpr size_t kLine = 64 / sizeof(float);
    size_t arenaFloats = 0;
    std::vector<size_t> placed;
    for (const size_t i : order) {
        Use& u = use[i];
        std::vector<std::pair<size_t, size_t>> taken;
        for (const size_t j : placed) {
            const Use& o = use[j];
            if (o.first <= u.last && u.first <= o.last) taken.emplace_back(o.offset, o.offset + o.floats);
        }
        std::sort(taken.begin(), taken.end());
        size_t at = 0;
        for (const auto& [lo, hi] : taken) {
            if (at + u.floats <= lo) break;
            if (hi > at) at = (hi + kLine - 1) / kLine * kLine;
        }
        u.offset = at;
        arenaFloats = std::max(arenaFloats, at + u.floats);
        placed.push_back(i);
    }
    if (placed.empty()) return;
    arena.assign(arenaFloats, 0.0f);

    std::vector<std::pair<const float*, float*>> moved;
    for (const size_t i : placed) moved.emplace_back(arrays[i].first, arena.data() + use[i].offset);
    auto remap = [&](auto*& p) {
        for (const auto& [from, to] : moved)
            if (p == from) {
                p = to;
                return;
            }
    };
    for (auto* list : {&opArgs, &chained})
        for (nn::OpArgs& a : *list) {
            remap(a.x);
            remap(a.x2);
            remap(a.y);
            remap(a.y2);
            remap(a.y3);
            remap(a.addend);
            remap(a.band);
        }
    tensorAt.resize(buffers.size());
    for (size_t t = 0; t < buffers.size(); ++t) {
        float* at = buffers[t].data();
        remap(at);
        tensorAt[t] = at;
    }
    // The arrays that moved are no longer needed in their own place.
    for (const size_t i : placed) {
        if (i < buffers.size())
            AlignedFloats().swap(buffers[i]);
        else
            AlignedFloats().swap(scratch[i - buffers.size()]);
    }
}

float* NeuralNet::inputData() { return const_cast<float*>(tensorData(inputIndex)); }

const float* NeuralNet::outputData(int k) const {
    const int32_t index = k == 0 ? outputIndex0 : (k == 1 ? outputIndex1 : -1);
    return tensorData(index);
}

size_t NeuralNet::arrayFloats() const {
    size_t n = arena.size();
    for (const auto& b : buffers) n += b.size();
    for (const auto& s : scratch) n += s.size();
    return n;
}

const float* NeuralNet::tensorData(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= buffers.size()) return nullptr;
    return static_cast<size_t>(index) < tensorAt.size() ? tensorAt[static_cast<size_t>(index)]
                                                        : buffers[static_cast<size_t>(index)].data();
}

void NeuralNet::run() {
    const nn::KernelTable& kernels = nn::activeKernels();
    for (const nn::OpArgs& a : opArgs) {
        kernels.op[a.rec.type](a);
    }
}

void NeuralNet::runStep(size_t k) const {
    const nn::OpArgs& a = opArgs[k];
    nn::activeKernels().op[a.rec.type](a);
}

}  // namespace fx
