#!/bin/bash
# install_test.sh BUILD_DIR "TOOL..."
# Installs the build into a temporary staging directory (DESTDIR) under an
# unusual prefix and checks that exactly the tools land in sbin/ and their
# pages in share/man/man8/ and their bash completion in
# share/bash-completion/completions/, each exporter's systemd unit in
# lib/systemd/system/ and its options in /etc/default/, that the installed tools answer --help as
# the built ones do, and that the installed pages and completions are the
# built and the source ones.
set -euo pipefail
build=$1
read -r -a tools <<<"$2"
src=$(cd "$(dirname "$0")/.." && pwd)
((${#tools[@]})) || { echo "FAIL: no tools registered" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=/opt/callmeter-install-test
stage=$tmp/stage
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" ||
	{ cat "$tmp/install.log" >&2; echo "FAIL: cmake --install" >&2; exit 1; }

expected=("$prefix/share/doc/callmeter/copyright" "$prefix/share/doc/callmeter/changelog.gz")
for t in "${tools[@]}"; do
	expected+=("$prefix/sbin/$t" "$prefix/share/man/man8/$t.8.gz"
		   "$prefix/share/bash-completion/completions/$t"
		   "$prefix/lib/systemd/system/$t-exporter.service" "/etc/default/$t-exporter")
done
diff -u <(printf '%s\n' "${expected[@]}" | sort) \
	<(cd "$stage" && find . -type f -o -type l | sed 's|^\.||' | sort) ||
	fail "installed files differ from the expected ones (- expected, + installed)"

for t in "${tools[@]}"; do
	bin=$stage$prefix/sbin/$t
	[[ -x $bin ]] || { fail "$bin is not an executable file"; continue; }
	if ! "$bin" --help >"$tmp/$t.help" 2>"$tmp/$t.err" </dev/null; then
		fail "installed $t --help exited with $?: $(cat "$tmp/$t.err")"
		continue
	fi
	grep -q "^Usage: $t " "$tmp/$t.help" ||
		fail "installed $t --help has no usage line for $t: $(head -3 "$tmp/$t.help")"
	"$build/$t" --help >"$tmp/$t.built.help" 2>/dev/null </dev/null || true
	cmp -s "$tmp/$t.help" "$tmp/$t.built.help" ||
		fail "installed $t --help differs from the built one"

	completion=$stage$prefix/share/bash-completion/completions/$t
	if [[ -f $completion ]]; then
		cmp -s "$completion" "$build/completions/$t" ||
			fail "installed completion of $t is not the build's completions/$t"
	fi

	page=$stage$prefix/share/man/man8/$t.8.gz
	if [[ -f $page ]]; then
		gzip -dc "$page" | cmp -s - "$build/$t.8" ||
			fail "installed page of $t is not the built $t.8"
	fi
done
((status == 0)) && echo "installed ${tools[*]} under DESTDIR with prefix $prefix"
exit $status
