#!/usr/bin/env bash
# Model engine benchmark: decode and prefill tokens per second on the full
# Qwen2.5-1.5B-shaped synthetic Q4_K_M file, for our engine and for llama.cpp
# (node-llama-cpp, the anchor) with the same file, thread count and prompt,
# alternating, median of ROUNDS each; the load time; and the roofline of the
# measured memory bandwidth over the bytes our decode step reads, for the
# default weights (Q4_K as half tables beside 4-bit values, the rest as
# halves) and for quantised weights widened on the fly; and the arithmetic
# ceiling of prefill: the machine's rate of separate multiplies and adds
# (no fused multiply-add, as the engine computes) over the multiply-adds
# of one prompt token.
#   bench/model/run.sh BUILD_DIR        (ROUNDS=3, DECODE=64 by default)
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${ROUNDS:-3}
decode=${DECODE:-64}
work="$build/bench-model"
mkdir -p "$work"
model="$work/full-shape.gguf"
"$build/tools/gguf_synth/gguf_synth" full "$model"
cores=$(nproc)
threads=$((cores < 8 ? cores : 8))
ref="$top/tests/model/llama_ref"
[[ -d "$ref/node_modules/node-llama-cpp" ]] || bash "$top/deps/model.sh"

value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for ((r = 1; r <= rounds; r++)); do
  "$build/bench/model/model_bench" "$model" "$decode" "$work/prompt-ids.txt" >"$work/ours-$r.txt"
  node "$ref/bench.mjs" "$model" "$work/prompt-ids.txt" "$threads" "$decode" >"$work/llama-$r.txt"
  "$build/bench/model/model_bench" "$model" "$decode" "$work/prompt-ids.txt" --mapped >"$work/mapped-$r.txt"
done

med() { for ((r = 1; r <= rounds; r++)); do value "$2" "$work/$1-$r.txt"; done | median; }
our_decode=$(med ours decode_tok_s)
our_prefill=$(med ours prefill_tok_s)
our_load=$(med ours load_s)
llama_decode=$(med llama decode_tok_s)
llama_prefill=$(med llama prefill_tok_s)
llama_load=$(med llama load_s)
bandwidth=$(med ours bandwidth_gb_s)
mul_add=$(med ours mul_add_g_s)
prefill_ceiling=$(med ours prefill_ceiling_tok_s)
mapped_decode=$(med mapped decode_tok_s)
mapped_bytes=$(value bytes_per_token "$work/mapped-1.txt")
bytes=$(value bytes_per_token "$work/ours-1.txt")
kernels=$(value kernels "$work/ours-1.txt")
prompt=$(value prefill_tokens "$work/ours-1.txt")

echo "model: full-shape synthetic Q4_K_M ($(wc -c <"$model") bytes), $threads threads, kernels $kernels, prompt $prompt tokens, decode $decode tokens, median of $rounds"
awk -v od="$our_decode" -v ld="$llama_decode" -v op="$our_prefill" -v lp="$llama_prefill" \
    -v ol="$our_load" -v ll="$llama_load" -v bw="$bandwidth" -v by="$bytes" \
    -v md="$mapped_decode" -v mb="$mapped_bytes" -v ma="$mul_add" -v pc="$prefill_ceiling" 'BEGIN {
  printf "decode:  ours %.2f tok/s, llama.cpp %.2f tok/s, ratio %.2fx (goal >= 1.0x)\n", od, ld, od / ld
  printf "prefill: ours %.2f tok/s, llama.cpp %.2f tok/s, ratio %.2fx (goal >= 1.0x)\n", op, lp, op / lp
  printf "load:    ours %.3f s, llama.cpp %.3f s (goal < 3 s)\n", ol, ll
  printf "prefill ceiling: %.0f G multiply-then-add/s on all threads, %.1f tok/s; ours at %.0f%% of it, llama.cpp at %.0f%%\n",
         ma, pc, 100 * op / pc, 100 * lp / pc
  printf "roofline: bandwidth %.1f GB/s, %.1f MB read per token, ceiling %.1f tok/s, ours at %.0f%% of it (goal >= 70%%)\n",
         bw, by / 1e6, bw * 1e9 / by, 100 * od * by / (bw * 1e9)
  printf "quantised weights widened on the fly: %.2f tok/s (%.2fx llama.cpp), %.1f MB read per token, %.0f%% of its roofline\n",
         md, md / ld, mb / 1e6, 100 * md * mb / (bw * 1e9)
}'
