// llama.cpp's speed on one file, the anchor of bench/model:
//   node bench.mjs MODEL IDS_FILE THREADS DECODE_TOKENS
// Prints "key value" lines: load_s, prefill_tok_s, decode_tok_s, peak_rss_kb.
import {readFileSync} from "node:fs";
import {getLlama} from "node-llama-cpp";

const [modelPath, idsFile, threadsArg, decodeArg] = process.argv.slice(2);
const ids = readFileSync(idsFile, "utf8").trim().split(/\s+/).map(Number);
const threads = Number(threadsArg), decode = Number(decodeArg);
const llama = await getLlama({gpu: false, build: "never", logLevel: "error"});
let start = performance.now();
const model = await llama.loadModel({modelPath});
console.log(`load_s ${((performance.now() - start) / 1000).toFixed(3)}`);
const context = await model.createContext({contextSize: ids.length + decode + 64, threads, batchSize: 512});
const sequence = context.getSequence();
// Warm up once, as the engine under test does.
await sequence.evaluateWithoutGeneratingNewTokens(ids.slice(0, 1));
await sequence.clearHistory();
start = performance.now();
await sequence.evaluateWithoutGeneratingNewTokens(ids);
const prefill = (performance.now() - start) / 1000;
console.log(`prefill_tokens ${ids.length}`);
console.log(`prefill_tok_s ${(ids.length / prefill).toFixed(2)}`);
let n = 0;
start = performance.now();
for await (const token of sequence.evaluate([ids[ids.length - 1]], {temperature: 0, yieldEogToken: true})) {
  void token;
  if (++n >= decode) break;
}
console.log(`decode_tok_s ${(n / ((performance.now() - start) / 1000)).toFixed(2)}`);
// Peak resident memory of this process (llama.cpp runs inside it).
const hwm = readFileSync("/proc/self/status", "utf8").match(/^VmHWM:\s+(\d+)/m);
console.log(`peak_rss_kb ${hwm ? hwm[1] : -1}`);
await context.dispose();
await model.dispose();
