#!/bin/bash
# systemd_units_test.sh BUILD_DIR "TOOL..."
# Installs the build under a temporary root as the package lays it out
# (prefix /usr), next to a copy of this machine's own units, and has systemd's
# own checker read each exporter's unit there: it must find no fault at all
# (no unknown setting or value, the command and its options file present).
# Each unit must wait for the tool's readiness and take its options from the
# file it installs.
set -euo pipefail
build=$1
read -r -a tools <<<"$2"
((${#tools[@]})) || { echo "FAIL: no tools registered" >&2; exit 1; }
command -v systemd-analyze >/dev/null || {
	[[ ${CI:-} == true ]] && { echo "FAIL: systemd-analyze is not installed" >&2; exit 1; }
	echo "systemd-analyze is not installed: skipped"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

DESTDIR=$root cmake --install "$build" --prefix /usr >"$tmp/install.log" ||
	{ cat "$tmp/install.log" >&2; echo "FAIL: cmake --install" >&2; exit 1; }
# The targets and units a service unit is ordered against.
mkdir -p "$root/usr/lib/systemd/system"
cp -an /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"

for t in "${tools[@]}"; do
	unit=/usr/lib/systemd/system/$t-exporter.service
	[[ -f $root$unit ]] || { fail "$t has no unit $unit"; continue; }
	out=$(systemd-analyze verify --man=no --root="$root" "$unit" 2>&1) ||
		fail "systemd-analyze verify $unit failed: $out"
	[[ -z $out ]] || fail "systemd-analyze verify $unit complained: $out"
	grep -qx 'Type=notify' "$root$unit" || fail "$unit does not wait for READY=1"
	grep -qx "EnvironmentFile=-/etc/default/$t-exporter" "$root$unit" ||
		fail "$unit does not read /etc/default/$t-exporter"
	var=$(tr a-z- A-Z_ <<<"$t-exporter")_OPTS
	grep -qx "ExecStart=/usr/sbin/$t \\\$$var" "$root$unit" ||
		fail "$unit does not start /usr/sbin/$t with \$$var"
	grep -q "^$var=\"--metrics " "$root/etc/default/$t-exporter" ||
		fail "/etc/default/$t-exporter does not set $var to an exporter's options"
done

# The checker itself finds what the assertions above rely on it to find.
sed 's|^ExecStart=/usr/sbin/|ExecStart=/usr/sbin/missing-|' \
	"$root/usr/lib/systemd/system/${tools[0]}-exporter.service" \
	>"$root/usr/lib/systemd/system/broken-exporter.service"
systemd-analyze verify --man=no --root="$root" /usr/lib/systemd/system/broken-exporter.service \
	>/dev/null 2>&1 && fail "systemd-analyze accepts a unit whose command is missing"
((status == 0)) && echo "units of ${tools[*]} verified"
exit $status
