// TFLite schema fields read here (table: field index):
//   Model: 1 operator_codes, 2 subgraphs, 4 buffers
//   OperatorCode: 0 deprecated_builtin_code (int8), 1 custom_code, 3 builtin_code
//   SubGraph: 0 tensors, 1 inputs, 2 outputs, 3 operators
//   Tensor: 0 shape, 1 type, 2 buffer
//   Buffer: 0 data
//   Operator: 0 opcode_index, 1 inputs, 2 outputs, 4 builtin_options, 5 custom_options
#include <array>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>

#include "flatbuffer_reader.h"
#include "model_tables.h"

namespace modelgen {
namespace {

// The values are the schema's own operator codes, so convert() switches on the number read from
// the file without translating it. Changing one sends a different operator into that case.
enum Builtin : int32_t {
    kAdd = 0,
    kAveragePool2D = 1,
    kConcatenation = 2,
    kConv2D = 3,
    kDepthwiseConv2D = 4,
    kDequantize = 6,
    kLogistic = 14,
    kMaxPool2D = 17,
    kMul = 18,
    kRelu = 19,
    kRelu6 = 21,
    kReshape = 22,
    kResizeBilinear = 23,
    kCustom = 32,
    kPad = 34,
    kMean = 40,
    kResizeNearest = 97,
    kHardSwish = 117,
};
enum TensorType : int8_t { kFloat32 = 0, kFloat16 = 1, kInt32 = 2 };

// One graph tensor as run() reads it, kept under its index in the file. The pair in data is an
// offset and a length, not a begin and an end; a length of 0 marks a tensor without constant data,
// which halves() and int32Constant() refuse.
struct Tensor {
    std::vector<int32_t> shape;
    int8_t type = 0;
    std::pair<size_t, size_t> data{0, 0};  // byte range of constant data in the file
};

// Works with two tensor numberings: the file's own, which indexes tensors_, and the one of the
// emitted tables, reached through ours_. run() has to fill codes_ and tensors_ before the first
// convert(), because each operator looks up both.
class Importer {
public:
    explicit Importer(const std::vector<uint8_t>& file) : file_(file) {}

    ModelTables run() {
        const FlatTable model = rootTable(file_);
        for (const FlatTable& code : model.tables(1)) {
            const int32_t deprecated = code.scalar<int8_t>(0, 0);
            const int32_t builtin = code.scalar<int32_t>(3, 0);
            // A code may sit in the old int8 field, the newer int32 field or both, and an absent
            // one reads as 0, so the larger is the real code. A file with only the old field set
            // to 3 gives max(3, 0) = 3, a convolution.
            codes_.push_back({std::max(deprecated, builtin), code.string(1)});
        }
        // Read ahead of the tensors, which refer to their constant data by an index into this
        // list.
        const std::vector<FlatTable> buffers = model.tables(4);
        const std::vector<FlatTable> subgraphs = model.tables(2);
        if (subgraphs.size() != 1) throw std::runtime_error("expected exactly one subgraph");
        const FlatTable& sg = subgraphs[0];
        for (const FlatTable& t : sg.tables(0)) {
            Tensor tensor;
            tensor.shape = t.ints(0);
            // FlatBuffers leaves out fields that hold their default, so a missing type means 0,
            // float32.
            tensor.type = t.scalar<int8_t>(1, 0);
            const uint32_t buffer = t.scalar<uint32_t>(2, 0);
            if (buffer >= buffers.size()) throw std::runtime_error("tensor buffer index out of range");
            // Only the position is kept here; the bytes are copied later by halves() or
            // int32Constant(), and only for operands that need them.
            tensor.data = buffers[buffer].byteRange(0);
            tensors_.push_back(tensor);
        }
        const std::vector<int32_t> inputs = sg.ints(1);
        if (inputs.size() != 1) throw std::runtime_error("expected one graph input");
        // The graph input takes index 0 before any operator is converted. Without this entry the
        // first operator's mapped() call would fail.
        ours_[inputs[0]] = 0;
        out_.tensors.push_back(shapeOf(inputs[0]));

        const std::vector<FlatTable> ops = sg.tables(3);
        // Operators are converted in file order, and mapped() accepts only results that already
        // exist, so the file must list each producer before its consumers.
        for (size_t k = 0; k < ops.size(); ++k) {
            opIndex_ = k;
            convert(ops[k]);
        }
        const std::vector<int32_t> outputs = sg.ints(2);
        if (outputs.empty() || outputs.size() > 2) throw std::runtime_error("expected one or two outputs");
        out_.outputTensor0 = mapped(outputs[0]);
        // -1 stands for the absent second output.
        out_.outputTensor1 = outputs.size() == 2 ? mapped(outputs[1]) : -1;
        // Counts 16-bit values, not bytes, the same unit as weightOffset and biasOffset.
        out_.weightCount = static_cast<int32_t>(out_.weights.size());
        // A member is not moved implicitly on return, hence the explicit move. It leaves out_
        // spent, so an Importer serves a single run().
        return std::move(out_);
    }

private:
    // Being noreturn lets activation() end its default case here without returning a value. The
    // operator number in the message comes from opIndex_, which run() updates before each
    // convert().
    [[noreturn]] void fail(const std::string& what) const {
        std::ostringstream s;
        s << "TFLite operator " << opIndex_ << ": " << what;
        throw std::runtime_error(s.str());
    }

    // The range check also catches -1, which TFLite uses for an omitted optional operand, so a
    // convolution listing its bias as -1 ends here when halves() asks for it.
    const Tensor& tensor(int32_t i) const {
        if (i < 0 || static_cast<size_t>(i) >= tensors_.size()) fail("tensor index out of range");
        return tensors_[static_cast<size_t>(i)];
    }

    // Rank-2 and rank-3 shapes with a leading batch of 1 become 1x1x..xC.
    fx::TensorShape shapeOf(int32_t i) const {
        // Works on a copy, since the ones are inserted right after the batch so that channels stay
        // last: [1, 10] becomes [1, 1, 10] and then [1, 1, 1, 10], giving h = 1, w = 1, c = 10. A
        // batch other than 1 is refused.
        std::vector<int32_t> s = tensor(i).shape;
        if (s.empty() || s.size() > 4 || s[0] != 1) fail("unsupported tensor rank or batch");
        while (s.size() < 4) s.insert(s.begin() + 1, 1);
        return fx::TensorShape{s[0], s[1], s[2], s[3]};
    }

    // Constants and DEQUANTIZE results never enter ours_, so using one as an ordinary operand,
    // such as a constant addend, fails here instead of yielding a wrong index.
    int32_t mapped(int32_t tfl) const {
        const auto it = ours_.find(tfl);
        if (it == ours_.end()) fail("operand is neither the input nor an earlier result");
        return it->second;
    }

    // The float16 data behind a weight operand: either a DEQUANTIZE result or a
    // float16 constant itself. Float32 constants would need rounding: refused.
    std::vector<uint16_t> halves(int32_t tfl) const {
        int32_t src = tfl;
        // An operand that did not come out of a DEQUANTIZE keeps its own index and must then be
        // float16 itself.
        if (const auto it = dequantized_.find(tfl); it != dequantized_.end()) src = it->second;
        const Tensor& t = tensor(src);
        if (t.type != kFloat16 || t.data.second == 0) fail("weight operand is not a float16 constant");
        std::vector<uint16_t> v(t.data.second / 2);
        // Copying bytes makes no demand on the alignment of the offset within the file, which a
        // cast to a uint16_t pointer would.
        std::memcpy(v.data(), file_.data() + t.data.first, v.size() * 2);
        return v;
    }

    // Used for operands that act as parameters, the axes of a mean and the amounts of a pad, so
    // their values must be known at import time. A tensor computed by the graph has no data and is
    // refused.
    std::vector<int32_t> int32Constant(int32_t tfl) const {
        const Tensor& t = tensor(tfl);
        if (t.type != kInt32 || t.data.second == 0) fail("expected an int32 constant operand");
        std::vector<int32_t> v(t.data.second / 4);
        std::memcpy(v.data(), file_.data() + t.data.first, v.size() * 4);
        return v;
    }

    // The file's codes are not contiguous in what is supported: 2, a clamp to -1..1, has no
    // counterpart and fails like any unknown value. The importer is passed in only so that this
    // static function can report through fail().
    static int32_t activation(int32_t tfl, const Importer& self) {
        switch (tfl) {
            case 0: return fx::kActNone;
            case 1: return fx::kActRelu;
            case 3: return fx::kActRelu6;
            default: self.fail("unsupported fused activation");
        }
    }
    static int32_t padding(int32_t tfl, const Importer& self) {
        if (tfl != 0 && tfl != 1) self.fail("unsupported padding");
        return tfl;  // SAME 0, VALID 1, as in our records
    }

    // Starts from zeroed fields, with -1 for no second operand. The output index is the slot that
    // the next push to out_.tensors will take, so emit() must follow before another record is
    // begun.
    fx::OpRecord record(int32_t type, int32_t input) const {
        fx::OpRecord r{};
        r.type = type;
        r.input = input;
        r.input2 = -1;
        r.output = static_cast<int32_t>(out_.tensors.size());
        return r;
    }

    // Adds one operator and one tensor together. As tensor 0 is the graph input, operator k
    // therefore writes tensor k + 1. Registering the output in ours_ is what lets later operators
    // use it.
    void emit(const fx::OpRecord& r, int32_t tflOutput) {
        ours_[tflOutput] = r.output;
        out_.ops.push_back(r);
        out_.tensors.push_back(shapeOf(tflOutput));
    }

    // Kernel then bias, appended at the current end of the weight block.
    void emitWeighted(fx::OpRecord r, int32_t tflOutput, const std::vector<uint16_t>& kernel,
                      const std::vector<uint16_t>& bias, size_t expectKernel) {
        // Sizes are checked before anything is appended. With a 3x3 kernel from 3 to 16 channels
        // the kernel has 16 * 3 * 3 * 3 = 432 values: as the first layer it gets weightOffset 0
        // and biasOffset 432, and after 16 bias values the next layer starts at 448.
        const fx::TensorShape out = shapeOf(tflOutput);
        if (kernel.size() != expectKernel) fail("kernel size does not match the operand shapes");
        if (bias.size() != static_cast<size_t>(out.c)) fail("bias size differs from output channels");
        r.weightOffset = static_cast<int32_t>(out_.weights.size());
        r.biasOffset = r.weightOffset + static_cast<int32_t>(kernel.size());
        out_.weights.insert(out_.weights.end(), kernel.begin(), kernel.end());
        out_.weights.insert(out_.weights.end(), bias.begin(), bias.end());
        emit(r, tflOutput);
    }

    void convert(const FlatTable& op) {
        const uint32_t codeIndex = op.scalar<uint32_t>(0, 0);
        if (codeIndex >= codes_.size()) fail("opcode index out of range");
        // All custom operators share one builtin code, so the name is carried along to tell them
        // apart.
        const auto& [code, custom] = codes_[codeIndex];
        const std::vector<int32_t> in = op.ints(1);
        const std::vector<int32_t> outs = op.ints(2);
        if (in.empty() || outs.size() != 1) fail("expected inputs and exactly one output");
        const int32_t o = outs[0];
        const FlatTable opt = op.table(4);

        switch (code) {
            case kDequantize:
                // Weights stay in half precision: remember where they come from.
                dequantized_[o] = in[0];
                // No operator is emitted and o gets no index of its own; the result is usable only
                // as a weight, through dequantSource() and halves().
                return;
            case kConv2D:
            case kDepthwiseConv2D: {
                if (in.size() != 3) fail("convolution without bias");
                const bool dw = code == kDepthwiseConv2D;
                // The shape is read from the same source tensor that halves() copies, so the shape
                // checks and the data agree.
                const std::vector<int32_t>& ws = tensor(dequantSource(in[1])).shape;
                if (ws.size() != 4) fail("kernel rank");
                const fx::TensorShape is = shapeOf(in[0]);
                const fx::TensorShape os = shapeOf(o);
                // TFLite stores conv kernels [Cout][kH][kW][Cin] and depthwise
                // kernels [1][kH][kW][C]: already the order of our weight block.
                if (dw ? (ws[0] != 1 || ws[3] != os.c || is.c != os.c) : (ws[0] != os.c || ws[3] != is.c)) {
                    // For 32 input and 64 output channels with a 3x3 window, a plain kernel must
                    // be [64, 3, 3, 32]. A depthwise one over 32 channels must be [1, 3, 3, 32],
                    // with 32 channels on both sides.
                    fail("kernel shape does not match the operands");
                }
                if (dw && opt.scalar<int32_t>(3, 1) != 1) fail("depth multiplier other than 1");
                // The depthwise options hold the depth multiplier at index 3, which pushes the
                // activation and both dilations one index further than in the plain convolution's
                // options.
                const int dilW = opt.scalar<int32_t>(dw ? 5 : 4, 1), dilH = opt.scalar<int32_t>(dw ? 6 : 5, 1);
                if (dilW != 1 || dilH != 1) fail("dilated convolution");
                fx::OpRecord r = record(dw ? fx::kOpDepthwiseConv2D : fx::kOpConv2D, mapped(in[0]));
                // Padding, like the activation below, reads as 0 when the field is absent: SAME
                // and no activation.
                r.padMode = padding(opt.scalar<int8_t>(0, 0), *this);
                r.strideX = opt.scalar<int32_t>(1, 1);
                r.strideY = opt.scalar<int32_t>(2, 1);
                r.activation = activation(opt.scalar<int8_t>(dw ? 4 : 3, 0), *this);
                r.kernelH = ws[1];
                r.kernelW = ws[2];
                // The cast on the first factor carries the whole product in size_t, so it cannot
                // overflow as int32 before the comparison in emitWeighted().
                emitWeighted(r, o, halves(in[1]), halves(in[2]),
                             static_cast<size_t>(ws[0]) * ws[1] * ws[2] * ws[3]);
                return;
            }
            case kCustom: {
                if (custom != "Convolution2DTransposeBias") fail("unsupported custom operator " + custom);
                // Options: int32 padding (1 same, 2 valid), stride_w, stride_h.
                const std::vector<uint8_t> raw = op.bytes(5);
                if (raw.size() < 12 || in.size() != 3) fail("malformed transposed convolution");
                int32_t params[3];
                // The width stride precedes the height stride in these bytes, so params[1] belongs
                // to x and params[2] to y.
                std::memcpy(params, raw.data(), 12);
                const std::vector<int32_t>& ws = tensor(dequantSource(in[1])).shape;
                const fx::TensorShape is = shapeOf(in[0]);
                const fx::TensorShape os = shapeOf(o);
                if (ws.size() != 4 || ws[0] != os.c || ws[3] != is.c) fail("transposed kernel shape");
                // The output must be exactly the input times the stride: a 64x64 map with strides
                // of 2 has to give 128x128.
                if (os.h != is.h * params[2] || os.w != is.w * params[1]) fail("transposed output size");
                fx::OpRecord r = record(fx::kOpTransposeConv2D, mapped(in[0]));
                r.strideX = params[1];
                r.strideY = params[2];
                r.padMode = fx::kPadValid;  // placeholder: the transposed kernel derives its own padding
                r.kernelH = ws[1];
                r.kernelW = ws[2];
                emitWeighted(r, o, halves(in[1]), halves(in[2]),
                             static_cast<size_t>(ws[0]) * ws[1] * ws[2] * ws[3]);
                return;
            }
            case kRelu: emit(record(fx::kOpRelu, mapped(in[0])), o); return;
            case kRelu6: emit(record(fx::kOpRelu6, mapped(in[0])), o); return;
            case kLogistic: emit(record(fx::kOpSigmoid, mapped(in[0])), o); return;
            case kHardSwish: emit(record(fx::kOpHardSwish, mapped(in[0])), o); return;
            // The new shape is not stored in the record. It is the shape of the output tensor that
            // emit() adds, and any shape operand is ignored.
            case kReshape: emit(record(fx::kOpReshape, mapped(in[0])), o); return;
            case kAdd:
            case kMul: {
                if (in.size() != 2) fail("binary operator needs two operands");
                fx::OpRecord r = record(code == kAdd ? fx::kOpAdd : fx::kOpMul, mapped(in[0]));
                // Both operands must be tensors of the graph; mapped() turns away a constant on
                // either side.
                r.input2 = mapped(in[1]);
                r.activation = activation(opt.scalar<int8_t>(0, 0), *this);
                emit(r, o);
                return;
            }
            case kMean: {
                if (in.size() != 2) fail("mean needs its axes operand");
                const std::vector<int32_t> axes = int32Constant(in[1]);
                // The comparison is literal: the axes must be written as 1, 2 in that order.
                // Equivalent spellings such as 2, 1 or negative axes are refused.
                if (axes != std::vector<int32_t>{1, 2} || opt.scalar<int8_t>(0, 0) == 0) {
                    fail("only a spatial mean that keeps dimensions is supported");
                }
                emit(record(fx::kOpGlobalAvgPool, mapped(in[0])), o);
                return;
            }
            case kAveragePool2D:
            case kMaxPool2D: {
                fx::OpRecord r = record(code == kMaxPool2D ? fx::kOpMaxPool : fx::kOpAvgPool, mapped(in[0]));
                r.padMode = padding(opt.scalar<int8_t>(0, 0), *this);
                r.strideX = opt.scalar<int32_t>(1, 1);
                r.strideY = opt.scalar<int32_t>(2, 1);
                // Pooling options list the window width before its height, the reverse of a kernel
                // shape.
                r.kernelW = opt.scalar<int32_t>(3, 1);
                r.kernelH = opt.scalar<int32_t>(4, 1);
                r.activation = activation(opt.scalar<int8_t>(5, 0), *this);
                const fx::TensorShape is = shapeOf(in[0]);
                // A window covering the whole map is a global mean; the record
                // keeps the window fields, which that kernel does not read.
                if (code == kAveragePool2D && r.kernelH == is.h && r.kernelW == is.w &&
                    r.activation == fx::kActNone && shapeOf(o).h == 1 && shapeOf(o).w == 1) {
                    // A 7x7 average over a 7x7 map with a 1x1 result is switched here. With a
                    // fused activation the record stays kOpAvgPool, which keeps the activation
                    // meaningful.
                    r.type = fx::kOpGlobalAvgPool;
                }
                emit(r, o);
                return;
            }
            case kResizeBilinear:
            case kResizeNearest: {
                const bool nearest = code == kResizeNearest;
                fx::OpRecord r = record(fx::kOpResize, mapped(in[0]));
                // Resize has no strides, so its record reuses these fields as flags, with padMode
                // choosing nearest (1) or bilinear (0). The flags sit at indices 0 and 1 for
                // nearest but 2 and 3 for bilinear. The target size is found only in the output
                // tensor's shape.
                r.strideX = opt.scalar<int8_t>(nearest ? 0 : 2, 0) != 0 ? 1 : 0;  // align corners
                r.strideY = opt.scalar<int8_t>(nearest ? 1 : 3, 0) != 0 ? 1 : 0;  // half-pixel centres
                r.padMode = nearest ? 1 : 0;
                emit(r, o);
                return;
            }
            case kPad: {
                if (in.size() != 2) fail("pad needs its amounts operand");
                const std::vector<int32_t> p = int32Constant(in[1]);
                if (p.size() != 8 || p[0] != 0 || p[1] != 0) fail("pad must be 4x2 without batch padding");
                fx::OpRecord r = record(fx::kOpPad, mapped(in[0]));
                // The six amounts go into fields a pad does not otherwise need: top, bottom, left,
                // right, then before and after on channels. Amounts of {0,0, 0,1, 0,1, 0,0} set
                // strideY and activation to 1, one extra row below and one extra column on the
                // right. In a pad record, activation and the offsets thus keep none of their usual
                // meaning.
                r.strideX = p[2];
                r.strideY = p[3];
                r.padMode = p[4];
                r.activation = p[5];
                r.weightOffset = p[6];
                r.biasOffset = p[7];
                emit(r, o);
                return;
            }
            case kConcatenation: {
                if (in.size() != 2) fail("concatenation of other than two operands");
                const std::vector<int32_t>& s = tensor(in[0]).shape;
                const int32_t rank = static_cast<int32_t>(s.size());
                int32_t axis = opt.scalar<int32_t>(0, 0);
                // Negative axes count from the end: -1 on a rank-4 tensor becomes 3. The rank is
                // that of the file's shape, before shapeOf() widens it.
                if (axis < 0) axis += rank;
                if (axis < 0 || axis >= rank) fail("concatenation axis out of range");
                if (opt.scalar<int8_t>(1, 0) != 0) fail("fused activation on concatenation");
                fx::OpRecord r = record(fx::kOpConcat, mapped(in[0]));
                r.input2 = mapped(in[1]);
                // When each dimension before the axis is 1, each operand is one unbroken run in
                // memory and joining them means appending. Shape [1, 512, 1] joined on axis 1
                // qualifies; [1, 8, 8, 4] on axis 2 does not, as its 8 rows would have to be
                // interleaved.
                bool outerAllOne = true;
                for (int32_t d = 0; d < axis; ++d) outerAllOne = outerAllOne && s[static_cast<size_t>(d)] == 1;
                if (rank == 4 && axis == 3) {
                    // Tested first, so a rank-4 channel join gets 3 even where height and width
                    // are both 1.
                    r.strideX = 3;  // per-pixel channel join
                } else if (outerAllOne) {
                    r.strideX = 1;  // the two arrays one after the other
                } else {
                    fail("concatenation axis has no equivalent");
                }
                emit(r, o);
                return;
            }
            // An unknown operator stops the import, since skipping it would leave its consumers
            // without an operand.
            default: fail("unsupported builtin operator code " + std::to_string(code));
        }
    }

    int32_t dequantSource(int32_t tfl) const {
        const auto it = dequantized_.find(tfl);
        return it == dequantized_.end() ? tfl : it->second;
    }

    // Held by reference, and tensors_ stores offsets into it, so the caller's bytes must outlive
    // the importer.
    const std::vector<uint8_t>& file_;
    // Kept in file order, because an operator names its code by position in this list.
    std::vector<std::pair<int32_t, std::string>> codes_;
    std::vector<Tensor> tensors_;
    std::map<int32_t, int32_t> ours_;         // TFLite tensor -> our tensor index
    std::map<int32_t, int32_t> dequantized_;  // DEQUANTIZE output -> its float16 source
    ModelTables out_;
    size_t opIndex_ = 0;
};

}  // namespace

// Each import gets a fresh Importer; any unsupported construct surfaces as a std::runtime_error.
ModelTables importTflite(const std::vector<uint8_t>& file) { return Importer(file).run(); }

const char* opTypeName(int32_t type) {
    static const char* const kNames[] = {"?",       "Conv2D",  "DepthwiseConv2D", "HardSwish",
                                         "Relu",    "Relu6",   "Sigmoid",         "Add",
                                         "Mul",     "GlobalAvgPool", "AvgPool",   "MaxPool",
                                         "Resize",  "Pad",     "Reshape",         "Concat",
                                         "TransposeConv2D"};
    // The upper bound is the last index of the table, so a new operator type needs both a name and
    // a larger bound. Type 0 falls out of range and prints as "?".
    return type >= 1 && type <= 16 ? kNames[type] : "?";
}

namespace {
// Flattens a record for printing. compareTables() relies on the type being element 0 and on there
// being 12 values.
std::array<int32_t, 12> fields(const fx::OpRecord& r) {
    return {r.type,       r.input,      r.input2,       r.output,     r.strideX, r.strideY,
            r.padMode,    r.activation, r.weightOffset, r.biasOffset, r.kernelH, r.kernelW};
}
}  // namespace

// Reports the first difference as text and returns an empty string when none is found. The sizes
// are compared first because the loops below index both sides with one counter. Of the weights
// only the count is compared, not the values.
std::string compareTables(const ModelTables& e, const ModelTables& a) {
    std::ostringstream s;
    if (e.tensors.size() != a.tensors.size() || e.ops.size() != a.ops.size()) {
        s << "sizes differ: expected " << e.tensors.size() << " tensors / " << e.ops.size()
          << " ops, got " << a.tensors.size() << " / " << a.ops.size();
        return s.str();
    }
    for (size_t i = 0; i < e.tensors.size(); ++i) {
        const auto& x = e.tensors[i];
        const auto& y = a.tensors[i];
        if (x.n != y.n || x.h != y.h || x.w != y.w || x.c != y.c) {
            s << "tensor " << i << ": expected " << x.n << "x" << x.h << "x" << x.w << "x" << x.c << ", got "
              << y.n << "x" << y.h << "x" << y.w << "x" << y.c;
            return s.str();
        }
    }
    for (size_t k = 0; k < e.ops.size(); ++k) {
        // Compares the raw bytes, so it covers the whole record; fields() serves only to spell out
        // the mismatch.
        if (std::memcmp(&e.ops[k], &a.ops[k], sizeof(fx::OpRecord)) != 0) {
            const auto x = fields(e.ops[k]);
            const auto y = fields(a.ops[k]);
            s << "op " << k << " (" << opTypeName(x[0]) << " vs " << opTypeName(y[0]) << "): expected {";
            for (size_t f = 0; f < 12; ++f) s << (f ? "," : "") << x[f];
            s << "}, got {";
            for (size_t f = 0; f < 12; ++f) s << (f ? "," : "") << y[f];
            s << "}";
            return s.str();
        }
    }
    if (e.outputTensor0 != a.outputTensor0 || e.outputTensor1 != a.outputTensor1) {
        s << "outputs: expected " << e.outputTensor0 << "," << e.outputTensor1 << ", got " << a.outputTensor0
          << "," << a.outputTensor1;
        return s.str();
    }
    if (e.weightCount != a.weightCount) {
        s << "weight count: expected " << e.weightCount << ", got " << a.weightCount;
        return s.str();
    }
    return {};
}

}  // namespace modelgen
