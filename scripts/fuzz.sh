#!/usr/bin/env bash
# Builds the HTTP request reader's and parser's libFuzzer target with clang++ (ASan and
# UBSan) into build-fuzz/ and runs it for the given seconds (default 30).
# The corpus grows in build-fuzz/corpus; seeds are written when it is empty.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"

# clang++ and libFuzzer's runtime (in libclang-rt-14-dev on Debian 12).
scripts/install_missing.sh clang libclang-rt-14-dev

out=build-fuzz
mkdir -p "$out/corpus"
clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -Wall -Wextra -Werror -Iinclude \
  tests/fuzz/http_request_fuzz.cpp src/nimbret/dht/utils/mongoose_http_server/http_request.cpp \
  src/nimbret/dht/utils/mongoose_http_server/request_reader.cpp \
  -o "$out/http_request_fuzz"

if [ -z "$(ls -A "$out/corpus")" ]; then
  printf 'GET /getpred?a=1 HTTP/1.1\r\nHost: x\r\n\r\n' >"$out/corpus/get"
  printf 'POST /put HTTP/1.0\r\nContent-Length: 12\r\n\r\nkey=a&val=%%41' >"$out/corpus/post"
  printf 'GET /%%2e%%2e//a/./b/../c%%zz HTTP/1.1\n\n' >"$out/corpus/path"
  printf 'kEy\nkey=a+b%%21&x=1|key=q' >"$out/corpus/var"
  printf '\x05POST /put HTTP/1.1\r\nContent-Length: 5\r\n\r\nab' >"$out/corpus/short-body"
  printf '/b/*/c\n/b/x/y/c' >"$out/corpus/pattern"
fi

"$out/http_request_fuzz" -max_total_time="$seconds" -max_len=9000 -print_final_stats=1 \
  "$out/corpus"
