# The package checks' bookkeeping, sourced by check-package and installed-session: one line per check, and a
# closing count.

passed=0
failed=0

pass() {
    echo "ok: $1"
    passed=$((passed + 1))
}
fail() {
    echo "FAILED: $1" >&2
    failed=$((failed + 1))
}
# check DESCRIPTION COMMAND…: one check, passed when COMMAND succeeds.
check() {
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
# prints PATTERN COMMAND…: whether COMMAND's output has a line that matches the extended regular expression PATTERN.
# The output is read whole first: a reader that stops at its first match (grep -q, head) can end the writer with
# SIGPIPE before it is done, and pipefail takes that for a failure.
prints() {
    local pattern=$1 output
    shift
    output=$("$@" 2>/dev/null) || return 1
    grep -qE -- "$pattern" <<<"$output"
}
# finish NAME: prints "NAME: N passed, N failed"; true when none failed.
finish() {
    echo "$1: $passed passed, $failed failed"
    ((failed == 0))
}
