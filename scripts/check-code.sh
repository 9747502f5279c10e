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

exit $failed
