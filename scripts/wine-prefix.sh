# Sourced by the scripts that run Windows programs under Wine, with $top the
# source tree: a private Wine prefix and one persistent server (without it
# ctest stalls on Wine's services holding its output pipe), ended on exit.
export WINEPREFIX=${RAVIK_WINEPREFIX:-$top/build-win32/wineprefix}
export WINEDEBUG=-all
# Wine keeps its server's socket folder under TMPDIR: beside the prefix, so
# that a run leaves nothing in /tmp.
export TMPDIR="$WINEPREFIX-tmp"
mkdir -p "$TMPDIR"
# The tests run Wine through scripts/wine-run.sh, with a TMPDIR of their own.
export RAVIK_WINE_TMPDIR="$TMPDIR"
# No Mono or Gecko installer; no winedbg, so that a crashing program ends
# at once with a failure instead of waiting on the debugger.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY
mkdir -p "$(dirname "$WINEPREFIX")"
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i
wineserver -p 2>/dev/null || true   # already running is fine
trap 'wineserver -k || true' EXIT
# Windows get created without any display: the window tests need no X server.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
