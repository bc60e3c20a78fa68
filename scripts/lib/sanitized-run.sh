#!/usr/bin/env bash
# Runs one program built with AddressSanitizer and UndefinedBehaviorSanitizer
# in the sanitizer environment (scripts/lib/sanitizers.sh: any report fails
# it, and so does a leak checker that could not run at exit). The sanitizer
# and fuzz builds run each test through it (CMake sets it as the tests'
# launcher), and the test command runs the programs it builds on the
# installed toolkit through it.
#
#   scripts/lib/sanitized-run.sh PROGRAM [ARGUMENTS...]
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/sanitizers.sh"
# The program dies with the process that started this script (CTest's
# time-out kills the script).
exec setpriv --pdeathsig KILL -- "$@"
