#!/bin/sh
# A vell given as a wrapper script, as one points the suite at a build, whose
# run starts a child of its own and waits for it: a tool that hangs with a
# process tree. It reads nothing and prints one line first.
echo "wrapper $$ started"
sleep 600 &
wait
