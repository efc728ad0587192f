// Runs one job on llama.cpp (through node-llama-cpp's public API) and writes
// the result as JSON:  node ref.mjs JOB.json OUT.json
//   {"kind": "tokenize", "model", "texts": [..]}            -> {"ids": [[..]..]}
//   {"kind": "detokenize", "model", "ids": [..]}             -> {"texts": [..]}
//   {"kind": "probs", "model", "prompts": [[ids]..]}         -> {"probs": [[p by id]..]}
//   {"kind": "greedy", "model", "prompts", "max", "stops"}   -> {"tokens": [[..]..]}
import {readFileSync, writeFileSync} from "node:fs";
import {getLlama} from "node-llama-cpp";

const job = JSON.parse(readFileSync(process.argv[2], "utf8"));
const llama = await getLlama({gpu: false, build: "never", logLevel: "error"});
const model = await llama.loadModel({modelPath: job.model});
const result = {};

if (job.kind === "tokenize") {
  result.ids = job.texts.map((t) => Array.from(model.tokenize(t, false)));
} else if (job.kind === "detokenize") {
  result.texts = job.ids.map((id) => model.detokenize([id]));
} else {
  const context = await model.createContext({
    contextSize: job.contextSize ?? 512,
    threads: 1,
    flashAttention: false,
    experimentalKvCacheKeyType: "F32",
    experimentalKvCacheValueType: "F32",
  });
  const sequence = context.getSequence();
  if (job.kind === "probs") {
    result.probs = [];
    for (const prompt of job.prompts) {
      await sequence.clearHistory();
      const it = sequence.evaluateWithMetadata(prompt, {probabilities: true}, {temperature: 0});
      const first = await it.next();
      await it.return();
      const p = new Array(job.vocab).fill(0);
      for (const [id, value] of first.value.probabilities) p[id] = value;
      result.probs.push(p);
    }
  } else if (job.kind === "greedy") {
    result.tokens = [];
    for (const prompt of job.prompts) {
      await sequence.clearHistory();
      const out = [];
      for await (const t of sequence.evaluate(prompt, {temperature: 0, yieldEogToken: true})) {
        if (job.stops.includes(t)) break;
        out.push(t);
        if (out.length >= job.max) break;
      }
      result.tokens.push(out);
    }
  }
  await context.dispose();
}
await model.dispose();
writeFileSync(process.argv[3], JSON.stringify(result));
