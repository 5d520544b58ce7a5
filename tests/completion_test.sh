#!/bin/bash
# completion_test.sh SOURCE_DIR BUILD_DIR "TOOL..."
# Checks each tool's bash completion, as the build made it, through
# bash-completion's own script, which loads it from its completions directory
# as it does on a user's machine: every option that --help lists is offered,
# every offered option is one the tool accepts, and option values and
# arguments complete from the machine and from the tool's own tables.
set -uo pipefail
src=$1
build=$2
read -r -a tools <<<"$3"
((${#tools[@]})) || { echo "FAIL: no tools registered" >&2; exit 1; }
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
bash_completion=/usr/share/bash-completion/bash_completion
[[ -f $bash_completion ]] || { echo "FAIL: $bash_completion missing (package bash-completion)" >&2; exit 1; }

# complete TOOL WORD... : what the completion offers for the last word, one
# per line, as bash would insert it (escaped). bash-completion finds the
# file under $BASH_COMPLETION_USER_DIR/completions, here the build's.
complete_words() {
	BASH_COMPLETION_USER_DIR=$build bash --norc --noprofile -c '
		source "$1"; shift
		__load_completion "$1" || { echo "bash-completion loads no completion of $1" >&2; exit 1; }
		COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
		COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
		fn=$(complete -p "$1" | sed -n "s/.*-F \([^ ]*\).*/\1/p")
		"$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
		printf "%s\n" "${COMPREPLY[@]}"' _ "$bash_completion" "$@" | sort -u
}

for t in "${tools[@]}"; do
	file=$build/completions/$t
	[[ -f $file ]] || { fail "no completion file for $t in the build"; continue; }
	bash -n "$file" || fail "$file is not valid bash"

	# The option column of --help: short options and long option names.
	# The column ends at the first two blanks (a long one has its text on
	# the next line).
	listed=$("$build/$t" --help </dev/null 2>/dev/null | grep -E '^ {2,6}-' |
		sed -E 's/^ +//; s/  .*//' |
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

		# -s: the names of the tool's tables, both ABIs, the last entry of a
		# list completed; every name offered is one the tool takes.
		got=$(complete_words tallier tallier -s clos)
		[[ $got == $'close\nclose\\ \\(32-bit\\)\nclose_range\nclose_range\\ \\(32-bit\\)' ]] ||
			fail "tallier -s clos offers: $(echo $got)"
		[[ $(complete_words tallier tallier -s waitp) == 'waitpid\ \(32-bit\)' ]] ||
			fail "tallier -s waitp does not offer only the 32-bit waitpid"
		[[ $(complete_words tallier tallier --syscall = read,cachest) == $'read,cachestat\nread,cachestat\\ \\(32-bit\\)' ]] ||
			fail "tallier --syscall=read,cachest does not complete the last entry"
		[[ $(complete_words tallier tallier -s uretpr) == uretprobe ]] ||
			fail "tallier -s uretpr does not complete to uretprobe"
		mapfile -t all < <(complete_words tallier tallier -s "")
		((${#all[@]} > 800)) || fail "tallier -s offers only ${#all[@]} names"
		list=
		for w in "${all[@]}"; do
			eval "name=$w"
			list+=${list:+,}$name
		done
		err=$("$build/tallier" -s "$list" -p 0 2>&1 </dev/null)
		[[ $err == "invalid PID: 0"* ]] || fail "tallier refuses a name its completion offers: ${err%%$'\n'*}"

		# --cgroup: directories, and paths from the cgroup2 hierarchy's root.
		root=$(awk '{for (i = 7; i < NF; i++) if ($i == "-") { if ($(i + 1) == "cgroup2") print $5; break }}' \
			/proc/self/mountinfo | head -1)
		if [[ -z $root ]]; then
			fail "no cgroup2 hierarchy is mounted"
		else
			cg=h36comp$$
			mkdir "$root/$cg" || fail "cannot make the cgroup $root/$cg"
			[[ $(complete_words tallier tallier --cgroup "/${cg:0:6}") == *"/$cg"* ]] ||
				fail "tallier --cgroup /${cg:0:6} does not offer /$cg"
			[[ $(complete_words tallier tallier --cgroup "$root/${cg:0:6}") == "$root/$cg" ]] ||
				fail "tallier --cgroup $root/${cg:0:6} does not offer $root/$cg"
			[[ $(complete_words tallier tallier --cgroup = "$src/too") == "$src/tools" ]] ||
				fail "tallier --cgroup= does not complete directories"
			rmdir "$root/$cg"
		fi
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
		grep -qx lo <(complete_words pktwatcher pktwatcher --interface "") ||
			fail "pktwatcher --interface does not offer lo"
		# The words after the options are a filter expression.
		got=$(complete_words pktwatcher pktwatcher -i lo "")
		for want in host port tcp and not; do
			grep -qx "$want" <<<"$got" || fail "pktwatcher's filter words lack $want: $(echo $got)"
		done
		[[ $(complete_words pktwatcher pktwatcher -i lo tcp and po) == $'port\nportrange' ]] ||
			fail "pktwatcher -i lo tcp and po does not offer port, portrange"
		[[ -z $(complete_words pktwatcher pktwatcher -i lo port "") ]] ||
			fail "pktwatcher offers words for a port number"
		[[ $(complete_words pktwatcher pktwatcher -i lo proto ud) == udp ]] ||
			fail "pktwatcher -i lo proto ud does not complete to udp"
		;;
	esac
done
((status == 0)) && echo "completion of ${tools[*]} matches their options"
exit $status
