#!/bin/sh
# Runs a Windows program under Wine for the tests. Each test has a TMPDIR of
# its own, and Wine keeps its server's socket under TMPDIR: left so, every
# test would start and stop a server of its own, and a program started while
# one is going away can fail to start at all. RAVIK_WINE_TMPDIR (set by
# scripts/wine-prefix.sh) points Wine back at the one persistent server.
if [ -n "${RAVIK_WINE_TMPDIR:-}" ]; then
  TMPDIR=$RAVIK_WINE_TMPDIR
  export TMPDIR
fi
exec "${RAVIK_WINE:-wine}" "$@"
