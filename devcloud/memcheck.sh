#!/usr/bin/env bash
# Measures devcloud's resident memory while 1 GiB goes up (one chunked
# /create) and comes back down (one ranged GET). Not part of the test run.
#   devcloud/memcheck.sh [build-dir]
# Prints the lowest and highest RSS seen (kB) and the two transfer times.
set -euo pipefail
build=${1:-build}
port=9877
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
head -c 1073741824 /dev/urandom > "$dir/big.bin"
"$build/devcloud/devcloud" -q -p "$port" -d "$dir/data" -u demo:memcheck >/dev/null &
pid=$!
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
base="http://127.0.0.1:$port"
field() { python3 -c "import json,sys; print(json.load(sys.stdin)['$1'])"; }
tok=$(curl -s -X POST -d 'grant_type=password&username=demo&password=memcheck' "$base/acct/oauth2/token" | field access_token)
auth="Authorization: Bearer $tok"
root=$(curl -s -X POST -H "$auth" "$base/fs/stat/!" | field id)
cid=$(curl -s -X POST -H "$auth" "$base/io/mkchan" | field id)
(while kill -0 "$pid" 2>/dev/null; do awk '/VmRSS/ {print $2}' "/proc/$pid/status"; sleep 0.2; done) > "$dir/rss" &
start=$(date +%s.%N)
curl -s -o /dev/null -X POST -T "$dir/big.bin" -H "$auth" -H 'Transfer-Encoding: chunked' \
  -H 'Content-Type: application/octet-stream' \
  "$base/io/chan/$cid/create/http:!!127.0.0.1:$port!fs!put!$root:big.bin/fid/1/fsize/1073741824"
up=$(date +%s.%N)
id=$(curl -s -X POST -H "$auth" "$base/fs/stat/!big.bin" | field id)
url=$(curl -s -X POST -H "$auth" "$base/fs/get/$id:/sid/AQAAAAIAAAAAAAAA/base/" | field url)
curl -s -H 'Cookie: sid=AQAAAAIAAAAAAAAA' -H 'Range: bytes=0-' "$url" | cmp - "$dir/big.bin"
down=$(date +%s.%N)
echo "upload $(echo "$up - $start" | bc) s, download $(echo "$down - $up" | bc) s, content identical"
echo "RSS kB: lowest $(sort -n "$dir/rss" | head -1), highest $(sort -n "$dir/rss" | tail -1)"
