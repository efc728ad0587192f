#!/usr/bin/env bash
# Assistant benchmark, on the Qwen2.5-1.5B-shaped synthetic model padded to
# the published size:
# - a question through the worker's line protocol (request line out, reply
#   line back) against the anchor of the engine called in-process with the
#   same prompt and limit; goal: the protocol adds under 5 % to the time of
#   the last token. Through the worker only the whole reply is visible, so the
#   first token is measured in-process only;
# - SHA-256 of the model file (checkFileDigest) against sha256sum on the same file;
# - the model's download over loopback HTTPS from a private nginx against
#   curl from the same nginx.
#   bench/assistant/run.sh BUILD_DIR        (ROUNDS=5 by default)
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${ROUNDS:-5}
bench="$build/bench/assistant/assistant_bench"
worker=${WORKER:-"$build/Marrowby.app/Contents/MacOS/Marrowby"}
work="$build/bench-assistant"
rm -rf "$work"
mkdir -p "$work/www" "$work/nginx-temp"
model="$work/www/model.gguf"
"$build/tools/gguf_synth/gguf_synth" full "$model" --pad 1117320736

value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
seconds() { date +%s.%N; }

"$bench" chat "$worker" "$model" "$rounds" >"$work/chat.txt"

start=$(seconds)
digest=$(sha256sum "$model" | cut -c1-64)
sha_anchor=$(echo "$(seconds) - $start" | bc -l)
"$bench" sha "$model" "$digest" >"$work/sha.txt"

# A private nginx on loopback with a throw-away CA.
sh "$top/tests/base/net/make_test_ca.sh" "$work"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$port|g" "$top/tests/peers/assistant/nginx.conf.in" >"$work/nginx.conf"
/usr/sbin/nginx -e "$work/nginx-error.log" -p "$work" -c "$work/nginx.conf" &
nginx=$!
trap 'kill $nginx 2>/dev/null; wait $nginx 2>/dev/null || true; rm -f "$work"/*.download "$model"' EXIT
for _ in $(seq 100); do (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
url="https://localhost:$port/model.gguf"
"$bench" download "$url" "$work/ca.pem" 1117320736 "$work/model.download" >"$work/download.txt"
curl_s=$(curl -s -o /dev/null --cacert "$work/ca.pem" -w '%{time_total}' "$url")

awk -v t="$(value tokens "$work/chat.txt")" -v f="$(value in_process_first_ms "$work/chat.txt")" \
    -v l="$(value in_process_last_ms "$work/chat.txt")" -v w="$(value worker_reply_ms "$work/chat.txt")" \
    -v s="$(value verify_s "$work/sha.txt")" -v sa="$sha_anchor" \
    -v d="$(value download_s "$work/download.txt")" -v c="$curl_s" -v r="$rounds" 'BEGIN {
  printf "question (%d tokens, median of %d): in-process first token %.1f ms, last token %.1f ms; through the worker %.1f ms\n", t, r, f, l, w
  printf "protocol overhead: %+.2f %% of the last token (goal < 5 %%)\n", 100 * (w - l) / l
  printf "SHA-256 of 1.1 GB: ours %.2f s (%.2f GB/s), sha256sum %.2f s, ratio %.2fx\n", s, 1.11732 / s, sa, sa / s
  printf "loopback HTTPS download of 1.1 GB: ours %.2f s, curl %.2f s, ratio %.2fx\n", d, c, c / d
}'
