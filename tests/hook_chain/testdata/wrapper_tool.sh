#!/bin/sh
# A vell given as a wrapper script, as one points the suite at a build, whose
# run starts a child of its own and waits for it: a tool that hangs with a
# process tree. It also leaves a process in a session of its own, which no
# signal to the tool's group reaches. It reads nothing and prints one line
# first.
echo "wrapper $$ started"
setsid sleep 600 </dev/null >/dev/null 2>&1 &
sleep 600 &
wait
