# Sourced by the scripts that check what a build or a release installs (from the project's
# root): each check prints one line, "ok ..." or "FAIL ...", and $failures counts the failed
# ones for the verdict at the script's end.
failures=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
# check DESCRIPTION COMMAND [ARG]...: passes when the command succeeds; its output is not shown.
check() {
    what=$1
    shift
    if "$@" >/dev/null 2>&1; then pass "$what"; else fail "$what"; fi
}
