#!/bin/sh
# A stand-in for the tool in the suite's own tests: it reports what it was
# given, one item a line, so a test can see the arguments, the environment
# and the exact bytes of standard input.
printf 'args:'
for a in "$@"; do printf ' [%s]' "$a"; done
printf '\n'
for v in HOME USERPROFILE ZUP_HOME VELL_SESSION_ID FAKE_VELL_INHERITED; do
  eval "isset=\${$v+x}"
  if [ -n "$isset" ]; then eval "printf '%s=%s\n' $v \"\$$v\""; else printf '%s unset\n' "$v"; fi
done
printf 'stdin:'
cat
printf '\n'
echo "to stderr" >&2
exit "${FAKE_VELL_EXIT:-0}"
