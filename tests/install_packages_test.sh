#!/bin/bash
# install_packages_test.sh SOURCE_DIR
# Builds two small packages and installs each with scripts/install-packages:
# one whose maintainer scripts enable and start its service (an init script
# and a systemd unit) as Debian's packaging helpers write them, and one whose
# configuration fails. Neither may leave a started service, an enabled unit
# or init script, or another /usr/sbin/policy-rc.d than the one before.
set -euo pipefail
src=$1
tmp=$(mktemp -d)
policy=/usr/sbin/policy-rc.d
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
policy_state() { if [[ -e $policy ]]; then sha256sum <"$policy"; else echo none; fi; }

names=()
cleanup() {
	for n in "${names[@]}"; do
		apt-get -o DPkg::Lock::Timeout=600 purge -y -qq "$n" >/dev/null 2>&1 ||
			# apt refuses while any package is left half-configured
			# (a run killed in its install); dpkg purges this one alone.
			dpkg --purge "$n" >/dev/null 2>&1 || true
	done
	rm -rf "$tmp"
}
trap cleanup EXIT

# make_deb NAME POSTINST-TAIL: a package with an init script and a unit
# that record in $tmp/NAME.started when they are started.
make_deb() {
	local name=$1 root=$tmp/$1
	mkdir -p "$root/DEBIAN" "$root/etc/init.d" "$root/lib/systemd/system"
	cat >"$root/DEBIAN/control" <<-CONTROL
	Package: $name
	Version: 1.0
	Architecture: all
	Maintainer: Test <test@example.invalid>
	Description: a service that records being started
	CONTROL
	cat >"$root/etc/init.d/$name" <<-SCRIPT
	#!/bin/sh
	### BEGIN INIT INFO
	# Provides:          $name
	# Required-Start:
	# Required-Stop:
	# Default-Start:     2 3 4 5
	# Default-Stop:      0 1 6
	# Short-Description: test service
	### END INIT INFO
	case "\$1" in start) touch "$tmp/$name.started" ;; esac
	exit 0
	SCRIPT
	cat >"$root/lib/systemd/system/$name.service" <<-UNIT
	[Unit]
	Description=test service
	[Service]
	ExecStart=/bin/touch $tmp/$name.started
	[Install]
	WantedBy=multi-user.target
	UNIT
	cat >"$root/DEBIAN/postinst" <<-POSTINST
	#!/bin/sh
	set -e
	if [ "\$1" = configure ]; then
		if deb-systemd-helper --quiet was-enabled $name.service; then
			deb-systemd-helper enable $name.service >/dev/null || true
		fi
		if [ -d /run/systemd/system ]; then
			systemctl --system daemon-reload >/dev/null || true
			deb-systemd-invoke start $name.service >/dev/null || true
		fi
		update-rc.d $name defaults >/dev/null
		invoke-rc.d $name start || exit 1
	fi
	$2
	POSTINST
	cat >"$root/DEBIAN/postrm" <<-POSTRM
	#!/bin/sh
	if [ "\$1" = purge ]; then
		update-rc.d $name remove >/dev/null || true
		deb-systemd-helper purge $name.service >/dev/null || true
	fi
	exit 0
	POSTRM
	chmod 755 "$root/DEBIAN/postinst" "$root/DEBIAN/postrm" "$root/etc/init.d/$name"
	dpkg-deb --root-owner-group -b "$root" "$tmp/$name.deb" >/dev/null
	names+=("$name")
}

# name, what the postinst does at its end, whether the installation succeeds
cases=("callmeter-svc-ok-$$|exit 0|0"
       "callmeter-svc-fails-$$|exit 1|1")
for c in "${cases[@]}"; do
	IFS='|' read -r name tail fails <<<"$c"
	make_deb "$name" "$tail"
	before=$(policy_state)
	rc=0
	"$src/scripts/install-packages" "$tmp/$name.deb" >"$tmp/$name.log" 2>&1 || rc=$?
	if ((fails)); then
		((rc)) || fail "$name: installing a package that fails to configure succeeded"
	elif ((rc)); then
		fail "$name: install-packages exited with $rc: $(tail -3 "$tmp/$name.log")"
		continue
	fi
	[[ $(policy_state) == "$before" ]] ||
		fail "$name: $policy is not what it was before the installation"
	[[ ! -e $tmp/$name.started ]] || fail "$name: its service was started"
	links=$(find /etc/rc[0-6S].d -name "S*$name" 2>/dev/null)
	[[ -z $links ]] || fail "$name: its init script is enabled: $links"
	wants=$(find /etc/systemd/system -name "$name.service" 2>/dev/null)
	[[ -z $wants ]] || fail "$name: its unit is enabled: $wants"
done

# An installed package is left as it is: nothing to do, no policy set.
before=$(policy_state)
"$src/scripts/install-packages" bash || fail "an installed package made install-packages fail"
[[ $(policy_state) == "$before" ]] || fail "installing nothing changed $policy"
exit $status
