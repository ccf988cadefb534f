#!/bin/sh
# Runs the command it is given, marked as emulated.
FAKE_RUNNER_EMULATED=1 exec "$@"
