#!/usr/bin/env bash
# ci_tested_test.sh TESTED CMAKE: .ci/tested on workflows of a small project of its own, one per row:
# all passed (one skipping itself), one test failing, an executable missing, and the ctest killed by
# each signal from outside (its own test sends it, so nothing depends on timing), each right after a
# complete run of the same tests whose results file must not stand for the killed one.
set -uo pipefail
ulimit -c 0  # the ctest killed by SIGSEGV need leave no core
tested=${1:?usage: ci_tested_test.sh TESTED CMAKE}
cmake=${2:?usage: ci_tested_test.sh TESTED CMAKE}
work=$(mktemp -d "${TMPDIR:-/tmp}/ci_tested_test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failures=0

cat >"$work/CMakePresets.json" <<'JSON'
{"version": 6,
 "configurePresets": [{"name": "p", "binaryDir": "${sourceDir}/build"}],
 "buildPresets": [{"name": "p", "configurePreset": "p"}],
 "testPresets": [{"name": "p", "configurePreset": "p", "output": {"outputJUnitFile": "junit.xml"}}],
 "workflowPresets": [{"name": "p", "steps": [{"type": "configure", "name": "p"},
                                             {"type": "build", "name": "p"}, {"type": "test", "name": "p"}]}]}
JSON

# project TEST...: the small project's CMakeLists with a passing test, a self-skipping one, then TEST...
# (each an add_test line).
project() {
    {
        echo 'cmake_minimum_required(VERSION 3.25)'
        echo 'project(ci_tested NONE)'
        echo 'enable_testing()'
        echo 'add_test(NAME passes COMMAND true)'
        echo 'add_test(NAME skips COMMAND sh -c "exit 77")'
        echo 'set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)'
        printf '%s\n' "$@"
    } >"$work/CMakeLists.txt"
}

# expect STATUS WHY: .ci/tested on the project's workflow exits with STATUS (0, or 1 for any failure).
expect() {
    local status=0
    (cd "$work" && "$tested" build "$cmake" --workflow --preset p) >"$work/log" 2>&1 || status=1
    if [[ $status != "$1" ]]; then
        echo "FAIL: $2: .ci/tested exited $status, expected $1; its output:"
        cat "$work/log"
        failures=$((failures + 1))
    fi
}

# The test that kills its ctest waits until that ctest is gone, so it never passes by finishing first.
killer() { echo "add_test(NAME kills COMMAND sh -c \"kill -s $1 \$PPID && while kill -0 \$PPID 2>/dev/null; do sleep 0.01; done\")"; }

project
expect 0 "every test passed or skipped itself"
project 'add_test(NAME fails COMMAND false)'
expect 1 "a test failed"
project 'add_test(NAME missing COMMAND /nonexistent/program)'
expect 1 "an executable is missing (CTest files it as not run)"
for signal in TERM KILL INT HUP SEGV; do
    project 'add_test(NAME kills COMMAND true)' 'add_test(NAME after COMMAND true)'
    expect 0 "a complete run of the same tests before the killed one"
    project "$(killer $signal)" 'add_test(NAME after COMMAND true)'
    expect 1 "ctest killed by SIG$signal"
done
exit $((failures > 0))
