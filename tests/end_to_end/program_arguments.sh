#!/usr/bin/env bash
# Each program answers --help with its usage on standard output (status 0)
# and an argument it does not take with the usage on standard error (status
# 2), before it touches anything; and loading the client library (the example
# against no service) creates no files in the state root. The voice file
# tool says why a file it cannot compare is no use; the service runner's
# help is its own and builds nothing.
#
#   program_arguments.sh WORK_DIR PROGRAM...
set -uo pipefail
work=$1
shift
rm -rf "$work"
mkdir -p "$work"
export QEV_ROOT=$work/state QEV_RUNTIME_DIR=$work/run
failed=0
check() {
  local what=$1 ok=$2
  if [ "$ok" = 1 ]; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}
for program in "$@"; do
  name=$(basename "$program")
  "$program" --help >"$work/out" 2>"$work/err"
  status=$?
  check "$name --help: status $status, usage on stdout" \
    "$([ $status = 0 ] && grep -qi "usage\|Parameters" "$work/out" && [ ! -s "$work/err" ] && echo 1)"
  "$program" --no-such-argument >"$work/out" 2>"$work/err"
  status=$?
  check "$name --no-such-argument: status $status, named with the usage on stderr" \
    "$([ $status = 2 ] && grep -q -- "--no-such-argument" "$work/err" &&
      grep -qi "usage\|Parameters" "$work/err" && [ ! -s "$work/out" ] && echo 1)"
  check "$name: nothing created" "$([ ! -e "$QEV_ROOT" ] && [ ! -e "$QEV_RUNTIME_DIR" ] && echo 1)"
  if [ "$name" = qev_sdk_example ]; then
    "$program" list >"$work/out" 2>&1
    status=$?
    check "$name list without a service: status $status, says why" \
      "$([ $status = 1 ] && grep -q "is the service running" "$work/out" && echo 1)"
    check "$name: loading the library created no state root" "$([ ! -e "$QEV_ROOT" ] && echo 1)"
  fi
  if [ "$name" = qev_voice_wav ]; then
    echo "not sound" >"$work/text.wav"
    for c in "missing.wav:cannot be read: No such file or directory" "text.wav:is not a WAV file"; do
      file=${c%%:*} says=${c#*:}
      "$program" compare "$work/$file" "$work/$file" >"$work/out" 2>"$work/err"
      status=$?
      check "$name compare $file: status $status, says it $says" \
        "$([ $status = 1 ] && grep -qF "$work/$file $says" "$work/err" && echo 1)"
    done
  fi
done
# The service runner's help is its own, and comes before anything is built.
QEV_BUILD_DIR=$work/run-service-build "$(dirname "$0")/../../scripts/run-service" --help \
  >"$work/out" 2>"$work/err"
status=$?
check "run-service --help: status $status, its own usage on stdout, nothing built" \
  "$([ $status = 0 ] && grep -q "usage: scripts/run-service" "$work/out" && [ ! -s "$work/err" ] &&
    [ ! -e "$work/run-service-build" ] && echo 1)"
exit $failed
