# ravik-can gateway on the real kernel's SocketCAN: a vcan, can-utils as the
# other programs, the interface behind the kernel's ftdi_sio. Run by the VM
# suite in the guest, as root, with RAVIK_BUILD, RAVIK_VM_PORT (the
# interface's tty), RAVIK_VM_SCRATCH (this script's folder) and vm-host (asks
# the host to unplug the interface or plug a fresh one) on PATH.
# Prints one line a check; exits 0 when all passed, 1 at the first failure,
# 77 when the guest has no SocketCAN.
set -u
cd "$RAVIK_VM_SCRATCH" || exit 1
bin=$RAVIK_BUILD/bin
gw="$bin/ravik-can gateway"

fail() {
  echo "FAIL: $*"
  for f in *.out; do [ -s "$f" ] && { echo "--- $f"; tail -n 8 "$f"; }; done
  stop_all
  exit 1
}
ok() { echo "ok: $*"; }

started=()
# start NAME COMMAND...: in the background, output in NAME.out.
start() {
  local name=$1; shift
  "$@" >"$name.out" 2>&1 &
  echo $! >"$name.pid"
  started+=("$name")
}
# wait_text NAME PATTERN SECONDS
wait_text() {
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    grep -q -- "$2" "$1.out" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
# finish NAME [SIGNAL] [SECONDS]: ends it; its exit status in $status.
finish() {
  local pid; pid=$(cat "$1.pid")
  [ -n "${2:-}" ] && kill -"$2" "$pid" 2>/dev/null
  local i
  for ((i = 0; i < ${3:-20} * 20; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$pid" 2>/dev/null && { kill -KILL "$pid"; fail "$1 still ran after ${3:-20} s"; }
  wait "$pid"
  status=$?
}
stop_all() {
  local n
  for n in "${started[@]}"; do kill -KILL "$(cat "$n.pid")" 2>/dev/null; done
  wait 2>/dev/null
}
# frames NAME: the frames candump -L wrote, one a line ("123#1122").
frames() { awk '{print $3}' "$1.out"; }
# The interface, fresh (its settings in the arguments), ready to open. Its
# tty may have another number than before while a program still holds the
# old one.
replug() {
  vm-host replug "$@" >/dev/null 2>&1 # it may wait for the old tty name: looked for below
  local i n
  for ((i = 0; i < 400; i++)); do
    for n in /dev/ttyUSB*; do
      [ -e "$n" ] && [ "$(stat -c %G "$n")" = dialout ] && return 0
    done
    sleep 0.05
  done
  fail "no ttyUSB came back after the replug"
}
stats() { grep -o "ravik0 <-> .*" "$1.out" | tail -n 1; }

modprobe vcan 2>/dev/null
if ! ip link add dev ravik-probe0 type vcan 2>/dev/null; then
  echo "no vcan in this kernel"
  exit 77
fi
ip link del dev ravik-probe0

# --- setting up: --create makes and raises the vcan; bad names, missing
# and unfit interfaces, no permission.
start create $gw --create vcan0
wait_text create "ravik0 joined to vcan0" 30 || fail "--create: the gateway did not join"
ip -d link show vcan0 | grep -q "vcan" || fail "--create made no vcan"
ip link show vcan0 | grep -q "state UNKNOWN\|,UP" || fail "--create did not raise vcan0"
finish create INT
[ "$status" = 0 ] || fail "SIGINT: exit $status"
grep -q "frames to vcan0" create.out || fail "no statistics at the end"
ok "--create made and raised vcan0; SIGINT ends with 0 and the statistics"

ip link add dev vcan8 type vcan # left down
user="setpriv --reuid=nobody --regid=nogroup --clear-groups --"
while IFS='|' read -r what command code text; do
  out=$(eval "$command" 2>&1)
  rc=$?
  [ "$rc" = "$code" ] || fail "$what: exit $rc, not $code: $out"
  grep -q -- "$text" <<<"$out" || fail "$what: '$text' not in: $out"
done <<EOF
bad name|$gw 'vcan/0'|64|bad interface name
missing interface|$gw vcan7|3|there is no network interface vcan7
not a CAN interface|$gw lo|3|lo is not a CAN interface
interface down|$gw vcan8|3|vcan8 is down
no permission to create|$user $gw --create vcan9|3|not permitted to create vcan9
no permission to raise|$user $gw --create vcan8|3|not permitted to raise vcan8
EOF
ip link del dev vcan8
ok "bad name 64; missing, not CAN, down, no permission 3, each with its message"

# --- both ways, field by field. With --no-loopback on an interface that
# returns sent frames, each frame cansend writes comes back from the
# interface through the gateway: candump sees cansend's copy and the
# interface's, identical in every field.
sent=(123#1122 12345678#DEADBEEF01020304 7FF#R3 1ABCDEF0#R 000# 0AD#ACADAE00FF010203 00000001#)
start both candump -L vcan0
start gw_both $gw --no-loopback vcan0
wait_text gw_both "joined" 30 || fail "the gateway did not join"
for f in "${sent[@]}"; do
  cansend vcan0 "$f" || fail "cansend $f"
  for ((i = 0; i < 100; i++)); do
    [ "$(frames both | grep -cxF "$f")" -ge 2 ] && break
    sleep 0.05
  done
done
sleep 0.5
finish gw_both INT
finish both INT
expected=$(for f in "${sent[@]}"; do echo "$f"; echo "$f"; done)
[ "$(frames both)" = "$expected" ] || fail "candump saw $(frames both | tr '\n' ' ')"
ok "standard, extended, remote (with length), empty, 8-byte frames out and back, field by field"

# --- no loops, no doubles: with the interface returning frames, each frame
# written to vcan0 is there once; the gateway's own writes do not come back.
start once candump -L vcan0
start gw_once $gw vcan0
wait_text gw_once "joined" 30 || fail "the gateway did not join"
for i in $(seq 0 19); do cansend vcan0 "$(printf '%03X#%02X' $((0x200 + i)) "$i")"; done
# Another program's error frame: read, counted, never sent.
cansend vcan0 20000080#0000000000000000 || fail "cansend of an error frame"
sleep 2
kill -USR1 "$(cat gw_once.pid)"
wait_text gw_once "20 from vcan0" 5 || fail "SIGUSR1: $(stats gw_once)"
grep -q "1 error frames ignored" gw_once.out || fail "error frames: $(stats gw_once)"
finish gw_once INT
finish once INT
[ "$(frames once | wc -l)" = 20 ] || fail "candump saw $(frames once | wc -l) frames for 20 written"
[ "$(frames once | sort -u | wc -l)" = 20 ] || fail "a frame was doubled"
grep -q "20 returns not repeated" gw_once.out || fail "returns: $(stats gw_once)"
ok "returning interface: 20 written, 20 on vcan0, 20 returns kept off; an error frame counted; SIGUSR1 statistics"

# --- a receive buffer too small for cangen: what the kernel drops is
# counted to the frame, the drops after the last frame read too.
start small $gw --receive-buffer 4096 vcan0
wait_text small "joined" 30 || fail "the gateway did not join"
cangen vcan0 -g 0 -n 2000 -I 345 -L 1 || fail "cangen"
for ((i = 0; i < 60; i++)); do
  kill -USR1 "$(cat small.pid)"
  sleep 0.5
  line=$(stats small)
  taken=$(grep -o "[0-9]* from vcan0" <<<"$line" | cut -d' ' -f1)
  dropped=$(grep -o "[0-9]* dropped by the kernel" <<<"$line" | cut -d' ' -f1)
  [ -n "$taken" ] && [ -n "$dropped" ] && [ $((taken + dropped)) -ge 2000 ] && break
done
finish small INT
[ $((taken + dropped)) = 2000 ] || fail "2000 sent, $taken taken + $dropped dropped: $line"
[ "$dropped" -gt 0 ] || fail "no drops with a 4 KiB buffer: $line"
ok "small receive buffer: 2000 sent = $taken taken + $dropped dropped by the kernel"

# --- an interface that does not return frames: none lost, none doubled.
replug RAVIK_SIM_LOOPBACK=0
start quiet candump -L vcan0
start gw_quiet $gw --no-loopback vcan0
wait_text gw_quiet "joined" 30 || fail "the gateway did not join"
for i in $(seq 0 19); do cansend vcan0 "$(printf '%03X#%02X' $((0x300 + i)) "$i")"; done
sleep 2
finish gw_quiet INT
finish quiet INT
grep -q "20 from vcan0" gw_quiet.out || fail "not every frame went out: $(stats gw_quiet)"
[ "$(frames quiet | wc -l)" = 20 ] || fail "candump saw $(frames quiet | wc -l) frames for 20 written"
ok "interface without returns: 20 written, 20 out, 20 on vcan0"
replug

# --- 10,000 frames from cangen at full speed: every one reaches the
# interface, in order, and its return (the link saturated both ways) reaches
# candump. The gateway waits for room in the library's queue; the kernel
# holds the rest.
start flood candump -L -r 16777216 vcan0
start gw_flood $gw --no-loopback vcan0
wait_text gw_flood "joined" 30 || fail "the gateway did not join"
t0=$(date +%s.%N)
cangen vcan0 -g 0 -n 10000 -I i -L 8 -D i || fail "cangen"
for ((i = 0; i < 1200; i++)); do
  [ "$(wc -l <flood.out)" -ge 20000 ] && break
  sleep 0.1
done
t1=$(date +%s.%N)
kill -USR1 "$(cat gw_flood.pid)"
sleep 0.5
finish gw_flood INT
finish flood INT
grep -q "10000 from vcan0" gw_flood.out || fail "cangen's frames did not all go out: $(stats gw_flood)"
grep -q "0 dropped by the kernel" gw_flood.out || fail "the kernel dropped frames: $(stats gw_flood)"
# Each frame twice: cangen's and the interface's return, the returns in cangen's order.
awk '{ n[$3]++; if (n[$3] == 2) print $3 }' flood.out >returns.txt
awk '{ if (!($3 in s)) { s[$3] = 1; print $3 } }' flood.out >written.txt
[ "$(wc -l <returns.txt)" = 10000 ] || fail "$(wc -l <returns.txt) of 10000 frames came back"
cmp -s returns.txt written.txt || fail "the returns are not in cangen's order"
ok "10000 cangen frames out in order, none lost; their returns all on vcan0 ($(awk "BEGIN { printf \"%.0f\", 10000 / ($t1 - $t0) }") frames/s)"

# --- CAN FD: refused and counted, never cut short.
ip link add dev vcanfd0 type vcan && ip link set vcanfd0 mtu 72 && ip link set up vcanfd0
start fd candump -L vcanfd0
start gw_fd $gw --no-loopback vcanfd0
wait_text gw_fd "joined" 30 || fail "the gateway did not join"
cansend vcanfd0 123##1112233445566778899 || fail "cansend of a CAN FD frame"
cansend vcanfd0 124#01
sleep 1.5
finish gw_fd INT
finish fd INT
ip link del dev vcanfd0
grep -q "1 CAN FD refused" gw_fd.out || fail "$(stats gw_fd)"
[ "$(frames fd | grep -c '^124#01$')" = 2 ] || fail "the classic frame after it: $(frames fd | tr '\n' ' ')"
[ "$(frames fd | grep -c '^123##')" = 1 ] || fail "the CAN FD frame came back: $(frames fd | tr '\n' ' ')"
[ "$(frames fd | grep -c '^123#[^#]')" = 0 ] || fail "the CAN FD frame went out cut short"
ok "a CAN FD frame refused and counted, the next frame out"

# --- link loss while another program floods vcan0: the bus-off error frame
# still gets there (tried again until vcan0 takes it), then exit 1.
start lost candump -L -r 16777216 vcan0,0:0,#FFFFFFFF
start flooder cangen vcan0 -g 0.1 -I 7FF -L 1
start gw_lost $gw vcan0
wait_text gw_lost "joined" 30 || fail "the gateway did not join"
vm-host unplug >/dev/null || fail "vm-host unplug"
cansend vcan0 7EE#EE # a frame the interface never answers: the library gives up on it
finish gw_lost "" 90
[ "$status" = 1 ] || fail "after link loss: exit $status"
sleep 0.3
finish flooder INT
finish lost INT
grep -q "20000040#" lost.out || fail "no bus-off error frame: $(grep -v '^(.*) vcan0 7FF#' lost.out | tail -n 3)"
grep -q "1 error frames written" gw_lost.out || fail "error frames: $(stats gw_lost)"
ok "link loss under a flood: bus-off error frame on vcan0, exit 1"

# --- an interface that never answers: programs on vcan0 are told, then
# exit 1; with --keep-going it keeps trying until a signal ends it.
replug RAVIK_SIM_FAULT=silent
start never candump -L vcan0,0:0,#FFFFFFFF
start gw_never $gw vcan0
finish gw_never "" 30
[ "$status" = 1 ] || fail "a silent interface: exit $status"
sleep 0.3
finish never INT
grep -q "20000040#" never.out || fail "a silent interface: no bus-off error frame"
start gw_never $gw --keep-going vcan0
sleep 10
kill -0 "$(cat gw_never.pid)" 2>/dev/null || fail "--keep-going on a silent interface ended: $(tail -n 3 gw_never.out)"
finish gw_never INT
[ "$status" = 0 ] || fail "--keep-going on a silent interface: exit $status"
ok "a silent interface: bus-off error frame and exit 1; --keep-going keeps trying"
replug

# --- --keep-going: the link comes back after a replug, with a restarted
# error frame, and frames flow again.
start back candump -L vcan0,0:0,#FFFFFFFF
start gw_back $gw --keep-going --no-loopback vcan0
wait_text gw_back "joined" 30 || fail "the gateway did not join"
vm-host unplug >/dev/null || fail "vm-host unplug"
cansend vcan0 7EE#EE
wait_text back "20000040#" 90 || fail "no bus-off error frame"
wait_text gw_back "restarting the link" 10 || fail "no restart"
replug
wait_text back "20000100#" 60 || fail "no restarted error frame"
wait_text gw_back "is back" 5 || fail "not back"
cansend vcan0 456#AA
sleep 1.5
finish gw_back INT
[ "$status" = 0 ] || fail "--keep-going: exit $status"
finish back INT
[ "$(frames back | grep -c '^456#AA$')" = 2 ] || fail "no frame after the return: $(frames back | tr '\n' ' ')"
ok "--keep-going: bus-off, restarted after the replug, frames flow again"

ip link del dev vcan0
exit 0
