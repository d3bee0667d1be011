#!/bin/sh
# The setup scripts on a machine where apt is busy or QEMU cannot be had,
# played by stand-ins for apt-get, dpkg-query and sudo:
# - install-deps.sh has apt wait for dpkg's lock, and tries again while
#   another apt run holds the lists' or the downloads' lock, rather than fail;
# - the VM suite skips without QEMU, but fails in CI (CI=true).
# Usage: check_setup_scripts.sh <source dir> <scratch dir>
set -eu
source=$1 scratch=$2
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$scratch"
mkdir -p "$scratch/bin"
trap 'rm -rf "$scratch"' EXIT
# Nothing is installed; apt-get records how it was called and succeeds,
# but the first time another apt run holds the lists' lock.
printf '#!/bin/sh\nexit 1\n' >"$scratch/bin/dpkg-query"
cat >"$scratch/bin/apt-get" <<EOF_APT
#!/bin/sh
echo "\$*" >>"$scratch/apt.log"
if [ ! -e "$scratch/busy-once" ]; then
    : >"$scratch/busy-once"
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)" >&2
    exit 100
fi
EOF_APT
printf '#!/bin/sh\nexec "$@"\n' >"$scratch/bin/sudo"
chmod +x "$scratch/bin/"*
PATH=$scratch/bin:$PATH
export PATH

echo ravik-test-package >"$scratch/list.txt"
"$source/scripts/install-deps.sh" "$scratch/list.txt" >"$scratch/deps.out" 2>&1 || { cat "$scratch/deps.out"; fail "install-deps.sh"; }
[ "$(wc -l <"$scratch/apt.log")" -eq 3 ] || fail "apt-get calls (a busy update, then update and install): $(cat "$scratch/apt.log")"
grep -q 'waiting for its lock' "$scratch/deps.out" || fail "no word of the wait: $(cat "$scratch/deps.out")"
while read -r call; do
    case $call in *DPkg::Lock::Timeout=*) ;; *) fail "apt-get without a lock timeout: $call" ;; esac
done <"$scratch/apt.log"
grep -q 'install .*ravik-test-package' "$scratch/apt.log" || fail "the package was not installed: $(cat "$scratch/apt.log")"
echo "ok: apt waits for its lock"

for ci in "" true; do
    status=0
    env CI="$ci" RAVIK_VM_QEMU=ravik-no-such-qemu "$source/tests/vm/run.sh" "$scratch" >"$scratch/vm.out" 2>&1 || status=$?
    out=$(cat "$scratch/vm.out")
    if [ "$ci" = true ]; then
        [ "$status" -ne 0 ] || fail "CI=true: a VM suite without QEMU exited 0: $out"
        case $out in *"CI must run"*) ;; *) fail "CI=true: $out" ;; esac
    else
        [ "$status" -eq 0 ] || fail "without CI: a VM suite without QEMU exited $status: $out"
        case $out in *"vm: skipped"*) ;; *) fail "without CI: $out" ;; esac
    fi
done
echo "ok: the VM suite skips without QEMU, and fails so in CI"
