#!/bin/bash
# package_test.sh BUILD_DIR "TOOL..." static|dynamic
# Builds the Debian package with CPack into a temporary directory and checks
# it with dpkg-deb, without installing it: its control fields, that it holds
# exactly the tools in /usr/sbin, their pages in /usr/share/man/man8 and their
# bash completion in /usr/share/bash-completion/completions, each exporter's
# unit in /usr/lib/systemd/system with its options in /etc/default (kept as
# configuration files across upgrades), and
# that the unpacked tools answer --help and are linked as configured.
set -euo pipefail
build=$1
read -r -a tools <<<"$2"
mode=$3
here=$(cd "$(dirname "$0")" && pwd)
((${#tools[@]})) || { echo "FAIL: no tools registered" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
	{ cat "$tmp/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
shopt -s nullglob
debs=("$tmp"/out/*.deb)
((${#debs[@]} == 1)) || { echo "FAIL: expected one .deb, got: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}
echo "built $(basename "$deb")"

dpkg-deb --info "$deb" >/dev/null || fail "dpkg-deb cannot read $deb"
[[ $(dpkg-deb -f "$deb" Package) == callmeter ]] ||
	fail "package name is '$(dpkg-deb -f "$deb" Package)'"
[[ $(dpkg-deb -f "$deb" Architecture) == "$(dpkg --print-architecture)" ]] ||
	fail "architecture is '$(dpkg-deb -f "$deb" Architecture)'"
suggests=$(dpkg-deb -f "$deb" Suggests)
for s in auditd procps; do
	grep -qE "(^|, *)$s( |,|$)" <<<"$suggests" || fail "Suggests '$suggests' lacks $s"
done
depends=$(dpkg-deb -f "$deb" Depends)
if [[ $mode == static ]]; then
	[[ -z $depends ]] || fail "static tools but the package depends on: $depends"
else
	grep -q libbpf <<<"$depends" || fail "dynamic tools but Depends '$depends' lacks libbpf"
fi

# Debian policy: a name and a mail address; the changelog's trailer names
# the same maintainer and its entry the package's version.
maintainer=$(dpkg-deb -f "$deb" Maintainer)
[[ $maintainer =~ ^[^\<\>]+\ \<[^@\ \<\>]+@[^@\ \<\>]+\.[a-z]+\>$ ]] ||
	fail "Maintainer '$maintainer' is not a name and a mail address"
# The long description tells of what each tool does on request too.
description=$(dpkg-deb -f "$deb" Description)
for word in Prometheus cgroup pcap IPv6 JSON; do
	grep -q "$word" <<<"$description" || fail "Description says nothing of $word"
done

expected=(./usr/share/doc/callmeter/copyright ./usr/share/doc/callmeter/changelog.gz)
for t in "${tools[@]}"; do
	expected+=("./usr/sbin/$t" "./usr/share/man/man8/$t.8.gz"
		   "./usr/share/bash-completion/completions/$t"
		   "./usr/lib/systemd/system/$t-exporter.service" "./etc/default/$t-exporter")
done
# dpkg-deb -c prints "mode owner size date time path"; keep the non-directories.
diff -u <(printf '%s\n' "${expected[@]}" | sort) \
	<(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort) ||
	fail "package files differ from the expected ones (- expected, + packaged)"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ && $2 != "root/root" { print }' | grep . &&
	fail "files not owned by root/root"

diff -u <(printf '/etc/default/%s-exporter\n' "${tools[@]}" | sort) \
	<(dpkg-deb -I "$deb" conffiles | sort) || fail "conffiles differ (- expected, + packaged)"

dpkg-deb -x "$deb" "$tmp/root"
bins=()
for t in "${tools[@]}"; do
	bin=$tmp/root/usr/sbin/$t
	[[ -x $bin ]] || { fail "unpacked $t is not executable"; continue; }
	bins+=("$bin")
	# Through a file: grep -q leaves at its first match, and a help longer
	# than one stdio buffer would then meet a closed pipe.
	"$bin" --help </dev/null >"$tmp/$t.help" 2>&1 || fail "unpacked $t --help failed"
	grep -q "^Usage: $t " "$tmp/$t.help" || fail "unpacked $t --help prints no usage line"
	gzip -t "$tmp/root/usr/share/man/man8/$t.8.gz" || fail "page of $t is not valid gzip"
	cmp -s "$tmp/root/usr/share/bash-completion/completions/$t" "$build/completions/$t" ||
		fail "packaged completion of $t is not the build's completions/$t"
done
doc=$tmp/root/usr/share/doc/callmeter
[[ $(head -1 "$doc/copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
	fail "copyright is not in Debian's machine-readable format"
grep -q '^License: ' "$doc/copyright" || fail "copyright names no license"
zcat "$doc/changelog.gz" >"$tmp/changelog" || fail "changelog.gz is not valid gzip"
version=$(dpkg-parsechangelog -l "$tmp/changelog" -S Version 2>/dev/null || true)
[[ $version == "$(dpkg-deb -f "$deb" Version)" ]] ||
	fail "changelog's version '$version' is not the package's $(dpkg-deb -f "$deb" Version)"
trailer=$(dpkg-parsechangelog -l "$tmp/changelog" -S Maintainer 2>/dev/null || true)
[[ $trailer == "$maintainer" ]] || fail "changelog's maintainer '$trailer' is not '$maintainer'"

((${#bins[@]})) && { bash "$here/static_test.sh" "$mode" "${bins[@]}" || status=1; }
exit $status
