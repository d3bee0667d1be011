#!/bin/bash
# The guest's SocketCAN as the gateway's tests use it: a vcan made with ip,
# can-utils on it, and the interface replugged with other simulator settings.
set -euo pipefail
ip link add dev vcan0 type vcan
ip link set up vcan0
trap 'ip link del dev vcan0' EXIT
candump -n 2 -L vcan0 >dump.log &
dump=$!
sleep 0.5 # candump's socket is bound
cansend vcan0 123#1122
cansend vcan0 12345678#R
wait "$dump"
got=$(awk '{print $3}' dump.log | tr '\n' ' ')
[ "$got" = "123#1122 12345678#R " ] || { echo "candump saw: $got"; exit 1; }

# An interface that does not return sent frames.
port=$(vm-host replug RAVIK_SIM_LOOPBACK=0)
RAVIK_SERIAL_PORTS=$port ravik-can send --no-loopback --wait 1 7FF#01 >send.log
if grep -q 7FF send.log; then
  echo "a non-returning interface returned a frame"
  exit 1
fi
echo "vcan and can-utils work; replugged without loopback"
