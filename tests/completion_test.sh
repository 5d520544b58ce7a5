#!/bin/bash
# completion_test.sh SOURCE_DIR BUILD_DIR "TOOL..."
# Checks each tool's bash completion against the tool itself: every option
# that --help lists is offered, every offered option is one the tool accepts,
# and option values complete from the machine (process ids, interfaces).
set -uo pipefail
src=$1
build=$2
read -r -a tools <<<"$3"
((${#tools[@]})) || { echo "FAIL: no tools registered" >&2; exit 1; }
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

# complete TOOL WORD... : what the completion offers for the last word.
complete_words() {
	local tool=$1
	shift
	bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
		fn=$(complete -p "$1" | sed -n "s/.*-F \([^ ]*\).*/\1/p")
		"$fn"; printf "%s\n" "${COMPREPLY[@]}"' _ "$src/completions/$tool" "$tool" "$@" | sort -u
}

for t in "${tools[@]}"; do
	file=$src/completions/$t
	[[ -f $file ]] || { fail "no completion file for $t"; continue; }
	bash -n "$file" || fail "$file is not valid bash"

	# The option column of --help: short options and long option names.
	listed=$("$build/$t" --help </dev/null 2>/dev/null | grep -E '^ {2,6}-' | cut -c1-29 |
		grep -oE '(^|[ ,])--?[A-Za-z0-9?][A-Za-z0-9-]*' | sed 's/^[ ,]//' | sort -u)
	[[ -n $listed ]] || { fail "$t --help lists no options"; continue; }
	offered=$(complete_words "$t" "$t" -)

	missing=$(comm -23 <(echo "$listed") <(echo "$offered"))
	[[ -z $missing ]] || fail "$t: options of --help not completed: $(echo $missing)"
	# An option offered beyond --help (a hidden one) must still be accepted.
	for opt in $(comm -13 <(echo "$listed") <(echo "$offered")); do
		err=$(timeout 5 "$build/$t" "$opt" </dev/null 2>&1 >/dev/null)
		if grep -qE 'unrecognized option|invalid option' <<<"$err"; then
			fail "$t: completion offers $opt, which the tool refuses"
		fi
	done
	# Only options are offered for a dash.
	grep -vqE '^-' <<<"$offered" && fail "$t: not an option among: $(echo $offered)"
	# A prefix narrows the list.
	[[ $(complete_words "$t" "$t" --he) == --help ]] || fail "$t: --he does not complete to --help"
done

for t in "${tools[@]}"; do
	case $t in
	tallier)
		sleep 30 &
		child=$!
		grep -qx "$child" <(complete_words tallier tallier -p "$child") ||
			fail "tallier -p does not complete the process id $child"
		grep -qx "$child" <(complete_words tallier tallier --pid = "$child") ||
			fail "tallier --pid= does not complete the process id $child"
		kill "$child"
		wait "$child" 2>/dev/null
		[[ -z $(complete_words tallier tallier -d "") ]] || fail "tallier -d offers values"
		;;
	pktwatcher)
		got=$(complete_words pktwatcher pktwatcher -i "")
		for want in any lo; do
			grep -qx "$want" <<<"$got" || fail "pktwatcher -i does not offer $want: $(echo $got)"
		done
		[[ $(complete_words pktwatcher pktwatcher --proto "") == $'icmp\ntcp\nudp' ]] ||
			fail "pktwatcher --proto does not offer tcp, udp, icmp"
		[[ $(complete_words pktwatcher pktwatcher --proto = u) == udp ]] ||
			fail "pktwatcher --proto=u does not complete to udp"
		;;
	esac
done
((status == 0)) && echo "completion of ${tools[*]} matches their options"
exit $status
