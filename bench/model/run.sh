#!/usr/bin/env bash
# Model engine benchmark on the full Qwen2.5-1.5B-shaped synthetic Q4_K_M file
# (written by tools/gguf_synth; no weights are downloaded), against llama.cpp
# (node-llama-cpp, the anchor) with the same file, thread count and prompt:
# decode and prefill tokens per second, load time and peak resident memory
# (VmHWM), ours and llama.cpp alternating within each round, median of ROUNDS;
# once with min(8, cores) threads and once confined to 2 cores. Also the
# roofline of the measured memory bandwidth over the bytes our decode step
# reads, and the arithmetic ceiling of prefill (separate multiplies and adds,
# no fused multiply-add, as the engine computes).
# The load average is printed at the start and the end of each run; a ratio
# taken above load 2 is marked noisy (spinning threads of both engines then
# wait for cores, and llama.cpp's collapse).
#   bench/model/run.sh BUILD_DIR        (ROUNDS=5, DECODE=64 by default)
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${ROUNDS:-5}
decode=${DECODE:-64}
work="$build/bench-model"
mkdir -p "$work"
model="$work/full-shape.gguf"
"$build/tools/gguf_synth/gguf_synth" full "$model"
cores=$(nproc)
ref="$top/tests/model/llama_ref"
[[ -d "$ref/node_modules/node-llama-cpp" ]] || bash "$top/deps/model.sh"

value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
load1() { cut -d' ' -f1 /proc/loadavg; }

# One run of ROUNDS rounds with THREADS threads; CPUS confines both engines.
run() {
  local label=$1 threads=$2 cpus=$3
  local pin=()
  [[ -n "$cpus" ]] && pin=(taskset -c "$cpus")
  local start_load end_load
  start_load=$(load1)
  echo "[$label] $(uptime)"
  for ((r = 1; r <= rounds; r++)); do
    "${pin[@]}" "$build/bench/model/model_bench" "$model" "$decode" "$work/prompt-ids.txt" >"$work/$label-ours-$r.txt"
    "${pin[@]}" node "$ref/bench.mjs" "$model" "$work/prompt-ids.txt" "$threads" "$decode" >"$work/$label-llama-$r.txt"
  done
  end_load=$(load1)
  echo "[$label] $(uptime)"
  med() { for ((r = 1; r <= rounds; r++)); do value "$2" "$work/$label-$1-$r.txt"; done | median; }
  local noisy=""
  if awk -v a="$start_load" -v b="$end_load" 'BEGIN { exit !(a > 2 || b > 2) }'; then
    noisy=" [noisy: load $start_load at the start, $end_load at the end, above 2]"
  fi
  echo "[$label] model: full-shape synthetic Q4_K_M ($(wc -c <"$model") bytes), $threads threads," \
       "kernels $(value kernels "$work/$label-ours-1.txt"), prompt $(value prefill_tokens "$work/$label-ours-1.txt") tokens," \
       "decode $decode tokens, median of $rounds, load average $start_load -> $end_load"
  awk -v label="$label" -v noisy="$noisy" \
      -v od="$(med ours decode_tok_s)" -v ld="$(med llama decode_tok_s)" \
      -v op="$(med ours prefill_tok_s)" -v lp="$(med llama prefill_tok_s)" \
      -v ol="$(med ours load_s)" -v ll="$(med llama load_s)" \
      -v om="$(med ours peak_rss_kb)" -v lm="$(med llama peak_rss_kb)" \
      -v bw="$(med ours bandwidth_gb_s)" -v by="$(value bytes_per_token "$work/$label-ours-1.txt")" \
      -v ma="$(med ours mul_add_g_s)" -v pc="$(med ours prefill_ceiling_tok_s)" 'BEGIN {
    printf "[%s] decode:  ours %.2f tok/s, llama.cpp %.2f tok/s, ratio %.2fx (goal >= 1.25x)%s\n", label, od, ld, od / ld, noisy
    printf "[%s] prefill: ours %.2f tok/s, llama.cpp %.2f tok/s, ratio %.2fx (goal >= 0.9x)%s\n", label, op, lp, op / lp, noisy
    printf "[%s] memory:  peak resident ours %.0f MB, llama.cpp %.0f MB, ratio %.2fx (goal <= 1.1x)\n", label, om / 1024, lm / 1024, om / lm
    printf "[%s] load:    ours %.3f s, llama.cpp %.3f s (goal < 1 s)\n", label, ol, ll
    printf "[%s] roofline: bandwidth %.1f GB/s, %.1f MB read per token, ceiling %.1f tok/s, ours at %.0f%% of it (goal >= 70%%)%s\n",
           label, bw, by / 1e6, bw * 1e9 / by, 100 * od * by / (bw * 1e9), noisy
    printf "[%s] prefill ceiling: %.0f G multiply-then-add/s, %.1f tok/s; ours at %.0f%% of it, llama.cpp at %.0f%%\n",
           label, ma, pc, 100 * op / pc, 100 * lp / pc
  }'
}

run all $((cores < 8 ? cores : 8)) ""
if ((cores >= 2)); then run two 2 0,1; fi
