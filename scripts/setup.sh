#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
"$(dirname "$0")/install_missing.sh" cmake ninja-build g++ libssl-dev libgtest-dev libgmock-dev libbenchmark-dev strace
