#!/bin/bash
# manpage_test.sh BUILD_DIR "TOOL..." "PROJECT VERSION"
# Each tool's generated page (plain and compressed) renders with man -l and
# groff's warnings on without a single diagnostic, has the hand-written
# sections, carries the project's version text (and the tool's --version
# line, where the tool has one), and names every option that the tool's
# --help lists, so a page that drifted from the options fails.
set -euo pipefail
build=$1
read -r -a tools <<<"$2"
project_version=$3
[[ -n $project_version ]] || { echo "FAIL: no project version given" >&2; exit 1; }
((${#tools[@]})) || { echo "FAIL: no tools registered" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
# section_of FILE NAME: the rendered section NAME, up to the next section.
section_of() {
	awk -v name="$2" '$0 == name { on = 1; next } on && /^[A-Z]/ { exit } on' "$1"
}
# "TOOL STATUS message|message...": each status a tool can end with, and the
# messages with which the command-line, run and link tests see it end a run.
statuses=(
	"tallier 0 report was printed|Ctrl+C"
	"tallier 64 invalid duration: 0|invalid system call|Invalid ns|positional"
	"tallier 1 write error: REASON|cannot listen on ADDR:PORT|cannot write PATH|reports not written"
	"pktwatcher 0 Ctrl+C|-c"
	"pktwatcher 64 Unknown interface|bad option value|unknown option|invalid filter"
	"pktwatcher 1 IF: interface went away|write error: REASON|cannot write FILE|cannot listen on ADDR:PORT|packets not written"
	"pktwatcher 255 signal handler"
	"pktwatcher other error number"
)
render() { # FILE: plain ASCII text on stdout, every diagnostic on stderr
	LC_ALL=C MANWIDTH=200 man --warnings --nh --nj -P cat -l "$1"
}

for t in "${tools[@]}"; do
	for page in "$build/$t.8" "$build/$t.8.gz"; do
		[[ -f $page ]] || { fail "$page missing"; continue; }
		if ! render "$page" >"$tmp/$t.txt" 2>"$tmp/$t.err"; then
			fail "man -l $page failed: $(cat "$tmp/$t.err")"
		elif [[ -s $tmp/$t.err ]]; then
			fail "man -l $page warns: $(cat "$tmp/$t.err")"
		fi
	done
	[[ -s $tmp/$t.txt ]] || { fail "$t: empty rendering"; continue; }

	for section in NAME SYNOPSIS DESCRIPTION OPTIONS EXAMPLES "EXIT STATUS" FILES "SEE ALSO"; do
		grep -qx "$section" "$tmp/$t.txt" || fail "$t.8 has no $section section"
	done
	grep -q '/sys/kernel/debug/tracing/trace_pipe' "$tmp/$t.txt" ||
		fail "$t.8 does not name the trace pipe"
	grep -qE "^ *$t - " "$tmp/$t.txt" || fail "$t.8 NAME line does not start with '$t - '"

	# The header's source field is the tool's --version line where it has one.
	th_source=$(sed -n 's/^\.TH [^"]*"[^"]*" "[^"]*" "\([^"]*\)".*/\1/p' "$build/$t.8")
	[[ $th_source == "$project_version" ]] ||
		fail "$t.8 header says '$th_source', the project is '$project_version'"
	# A tool without a version text refuses --version as a usage error
	# (argp's "unrecognized option"); any other failure is one.
	rc=0
	version=$("$build/$t" --version 2>"$tmp/$t.verr" </dev/null) || rc=$?
	if ((rc == 0)); then
		[[ $th_source == "$(head -1 <<<"$version")" ]] ||
			fail "$t.8 header says '$th_source', $t --version says '$version'"
	elif ((rc != 64)) || ! grep -q "unrecognized option '--version'" "$tmp/$t.verr"; then
		fail "$t --version failed with status $rc: $(cat "$tmp/$t.verr")"
	fi

	"$build/$t" --help >"$tmp/$t.help" 2>/dev/null </dev/null ||
		{ fail "$t --help failed"; continue; }
	# Option lines of argp's help start with blanks and a dash; take every
	# short (-x) and long (--name) option named on them.
	mapfile -t options < <(grep -E '^ +-' "$tmp/$t.help" |
		grep -oE '(^|[ ,])--?[[:alnum:]?][[:alnum:]-]*' | sed 's/^[ ,]//' | sort -u)
	((${#options[@]})) || fail "$t --help lists no options"
	for o in "${options[@]}"; do
		grep -qF -- "$o" "$tmp/$t.txt" || fail "$t.8 does not mention $o"
	done
	# The OPTIONS section lists each of them as an entry of its own, and
	# each group of --help ("Name: text:") is a subsection there.
	section_of "$tmp/$t.txt" OPTIONS >"$tmp/$t.options"
	for o in "${options[@]}"; do
		grep -qE -- "^ {7}(-.*[ ,])?${o//\?/\\?}([=, ]|\$)" "$tmp/$t.options" ||
			fail "$t.8 OPTIONS has no entry for $o"
	done
	grep -qE '^ {7}callmeter' "$tmp/$t.options" && fail "$t.8 OPTIONS lists the usage example as an option"
	while read -r group; do
		grep -qx "   $group" "$tmp/$t.options" || fail "$t.8 OPTIONS has no subsection $group"
	done < <(grep -E '^ [A-Z][A-Za-z ]*: ' "$tmp/$t.help" | sed -E 's/^ ([^:]*):.*/\1/')

	# Every exit status, each with the messages that the tests see end a
	# run with it, and no other status.
	section_of "$tmp/$t.txt" "EXIT STATUS" | awk '
		/^       [^ ]/ { key = $1; sub(/^ *[^ ]+ */, ""); text[key] = $0; order[++n] = key; next }
		/^ +[^ ]/ { sub(/^ +/, ""); text[key] = text[key] " " $0 }
		END { for (i = 1; i <= n; i++) print order[i] "\t" text[order[i]] }' >"$tmp/$t.status"
	expected=()
	for entry in "${statuses[@]}"; do
		[[ $entry == "$t "* ]] || continue
		entry=${entry#"$t "}
		code=${entry%% *} words=${entry#* }
		expected+=("$code")
		line=$(grep -P "^\Q$code\E\t" "$tmp/$t.status") ||
			{ fail "$t.8 EXIT STATUS has no status $code"; continue; }
		IFS='|' read -r -a fragments <<<"$words"
		for f in "${fragments[@]}"; do
			grep -qF -- "$f" <<<"$line" || fail "$t.8 status $code does not say '$f'"
		done
	done
	got=$(cut -f1 "$tmp/$t.status" | sort | tr '\n' ' ')
	want=$(printf '%s\n' "${expected[@]}" | sort | tr '\n' ' ')
	[[ $got == "$want" ]] || fail "$t.8 lists the statuses $got, the tools end with $want"
	echo "$t.8: checked, ${#options[@]} options: ${options[*]}"
done
exit $status
