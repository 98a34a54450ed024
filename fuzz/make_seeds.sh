#!/usr/bin/env bash
# Rebuilds fuzz/corpus from the small valid images in tests/fixtures and
# fuzz/pam (a PAM of each tuple type, 8 and 16 bits, odd maxvals): each
# image behind a few run-choosing bytes (see fuzz_target.cpp), so the seeds
# reach every writer through both the stream and the regular-file paths.
set -euo pipefail
cd "$(dirname "$0")/.."
rm -f fuzz/corpus/*
# default depth; -directcolor from a file; depth 1 named "-"; depth 16 from a file; depth 4;
# -indexed at the default depth; -indexed at depth 9 from a file
options=(80 b0 40 2f 03 81 a9)
for f in tests/fixtures/* fuzz/pam/*; do
  base=$(basename "$f")
  for o in "${options[@]}"; do
    { printf "\\x$o"; cat "$f"; } > "fuzz/corpus/${base%.*}-${base##*.}-$o"
  done
done
