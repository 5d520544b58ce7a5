#!/bin/bash
# static_test.sh static|dynamic BINARY...
# static: every binary is fully static: no program interpreter, no needed
# shared objects, and ldd says so. dynamic: every binary needs the shared
# libbpf.
set -euo pipefail
mode=$1
shift
(($#)) || { echo "FAIL: no binaries given" >&2; exit 1; }
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

for bin in "$@"; do
	[[ -x $bin ]] || { fail "$bin is not an executable file"; continue; }
	ldd_out=$(ldd "$bin" 2>&1 || true)
	needed=$(readelf -d "$bin" 2>/dev/null | grep '(NEEDED)' || true)
	interp=$(readelf -l "$bin" 2>/dev/null | grep 'program interpreter' || true)
	case $mode in
	static)
		# glibc's ldd says "not a dynamic executable" for static binaries
		# and "statically linked" for static PIE ones.
		grep -qE 'not a dynamic executable|statically linked' <<<"$ldd_out" ||
			fail "$bin: ldd reports dependencies: $ldd_out"
		[[ -z $needed ]] || fail "$bin needs shared objects: $needed"
		[[ -z $interp ]] || fail "$bin asks for a loader: $interp"
		;;
	dynamic)
		grep -q 'libbpf\.so' <<<"$ldd_out" ||
			fail "$bin does not use the shared libbpf: $ldd_out"
		;;
	*)
		echo "usage: $0 static|dynamic BINARY..." >&2
		exit 2
		;;
	esac
	echo "$bin: $(tr -s '\n\t' '  ' <<<"$ldd_out")"
done
exit $status
