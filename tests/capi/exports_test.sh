#!/usr/bin/env bash
# The plain (C linkage) symbols a library flavour exports are exactly those listed in the
# expected file: the C interface, its data, and the toolkit's few C entry points.
#   exports_test.sh LIBRARY EXPECTED
set -euo pipefail
lib=$1
expected=$2
# AddressSanitizer adds an __odr_asan marker per global; those are not the library's.
actual=$(nm -D --defined-only "$lib" | awk '$3 !~ /^_Z/ && $3 !~ /^__odr_asan/ { print $3 }' | LC_ALL=C sort)
if ! diff <(LC_ALL=C sort "$expected") <(printf '%s\n' "$actual"); then
  echo "exports of $lib differ from $expected ('<' missing, '>' unexpected)" >&2
  exit 1
fi
# Nothing of the C layer's own C++ helpers leaks out.
if nm -D --defined-only -C "$lib" | grep -E 'quvrt_c::|client_done_hook' >&2; then
  echo "internal C++ helpers are exported by $lib" >&2
  exit 1
fi
echo "exports of $(basename "$lib") as expected"
