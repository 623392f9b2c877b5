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
# finish NAME: prints "NAME: N passed, N failed"; true when none failed.
finish() {
    echo "$1: $passed passed, $failed failed"
    ((failed == 0))
}
