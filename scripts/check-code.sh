#!/usr/bin/env bash
# Checks of the source tree that neither the compiler nor the formatter makes: each check prints the
# offending lines and the script exits 1 when any check found something.
set -euo pipefail
cd "$(dirname "$0")/.."

failed=0
# report NAME: reads offending lines on standard input; prints them under NAME and marks the run failed.
report() {
        local lines
        lines=$(cat)
        [[ -z $lines ]] && return 0
        printf 'check-code: %s\n%s\n' "$1" "$lines" >&2
        failed=1
}

# Unwinding is done by owners and scope guards, never by a jump to a shared clean-up label. A goto
# may only leave nested loops (or a switch in a loop) forward, where break cannot, and then its label
# says so: it is named loop_exit or ends in _loop_exit.
check_goto_loop_exit() {
        report 'goto other than to a *loop_exit label' < <(
                grep -rnP --include='*.c' --include='*.cc' --include='*.h' '^(?:(?!//).)*\bgoto\b' src |
                        grep -vP '\bgoto\s+(?:\w+_)?loop_exit\s*;' || true)
}
check_goto_loop_exit

exit $failed
