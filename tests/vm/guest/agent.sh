#!/bin/bash
# Runs the host's commands in the guest, each in a subshell (a command may
# exit; what it starts in the background lives on). Each request is one line, a command
# in base64; its output goes back on the same channel, then "@@DONE <status>".
# A command may itself ask the host for something (vm-host): it writes
# "@@HOST <request>" and reads the one-line answer from the channel.
channel=$1
stty -F "$channel" raw -echo 115200
exec 3<>"$channel"
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
export VM_CHANNEL=$channel
cd /
echo "@@READY" >&3
while IFS= read -r line <&3; do
  command=$(base64 -d <<<"$line")
  (eval "$command") </dev/null >&3 2>&1
  echo "@@DONE $?" >&3
done
