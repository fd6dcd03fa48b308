#!/usr/bin/env bash
# Proves the lock rules written into the code (GUARDED_BY, REQUIRES; see
# include/nimbret/dht/utils/thread/Mutex.h) with clang's thread safety
# analysis over every source of the node. Only checks; builds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_missing.sh clang
find src/nimbret src/app -name '*.cpp' -print0 |
  xargs -0 -P "$(nproc)" -n 6 clang++ -std=c++17 -Iinclude -DNIMBRET_VERSION='"check"' -fsyntax-only \
    -Wthread-safety -Werror=thread-safety
echo "lock rules hold"
