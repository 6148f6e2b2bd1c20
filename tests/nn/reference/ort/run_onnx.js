// Runs an ONNX graph with ONNX Runtime (CPU, one thread) on raw float32 inputs.
//
//   node run_onnx.js MODEL.onnx IN.f32 OUT.f32 [IN.f32 OUT.f32 ...]
//
// Each IN.f32 holds exactly the graph's one input (little-endian float32, in
// the graph's own layout and shape); its first output goes to OUT.f32 in the
// same form. One session serves every pair. Exit status 0, or 1 with the
// reason on stderr.
'use strict';
const fs = require('fs');
const ort = require('onnxruntime-node');

function readFloats(path, count) {
  const bytes = fs.readFileSync(path);
  if (bytes.length !== count * 4) {
    throw new Error(`${path}: ${bytes.length} bytes, the graph's input needs ${count * 4}`);
  }
  const values = new Float32Array(count);
  for (let i = 0; i < count; i++) values[i] = bytes.readFloatLE(i * 4);
  return values;
}

function writeFloats(path, values) {
  const bytes = Buffer.alloc(values.length * 4);
  for (let i = 0; i < values.length; i++) bytes.writeFloatLE(values[i], i * 4);
  fs.writeFileSync(path, bytes);
}

async function main(args) {
  if (args.length < 3 || args.length % 2 !== 1) throw new Error('usage: run_onnx.js MODEL.onnx IN.f32 OUT.f32 [...]');
  const session = await ort.InferenceSession.create(args[0], {
    executionProviders: ['cpu'],
    intraOpNumThreads: 1,
    interOpNumThreads: 1,
  });
  const inputName = session.inputNames[0];
  const outputName = session.outputNames[0];
  const dims = session.inputMetadata[0].shape;
  if (!dims.every((d) => Number.isInteger(d) && d > 0)) throw new Error(`input shape not fixed: ${dims}`);
  const count = dims.reduce((a, b) => a * b, 1);
  for (let i = 1; i < args.length; i += 2) {
    const input = new ort.Tensor('float32', readFloats(args[i], count), dims);
    const result = await session.run({ [inputName]: input });
    writeFloats(args[i + 1], result[outputName].data);
    console.log(`${args[i + 1]}: ${result[outputName].dims.join('x')}`);
  }
  await session.release();
}

main(process.argv.slice(2)).catch((e) => {
  console.error(`run_onnx: ${e.message || e}`);
  process.exit(1);
});
