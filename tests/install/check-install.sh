#!/usr/bin/env bash
# Installs the build tree into a temporary DESTDIR and under a temporary prefix,
# and checks that the client and its systemd unit land where they belong and
# that the unit starts the installed client.
#   check-install.sh <cmake> <build dir> <configured prefix> <bin dir> <unit dir>
set -euo pipefail
cmake=$1 build=$2 prefix=$3 bindir=$4 unitdir=$5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

under() { # prefix dir: dir under the prefix unless it is absolute
  case $2 in /*) echo "$2" ;; *) echo "$1/$2" ;; esac
}

check_unit() { # unit file, expected ExecStart value
  local unit=$1 exec=$2
  [ -f "$unit" ] || fail "no unit at $unit"
  local lines
  lines=$(grep -c '^ExecStart=' "$unit" || true)
  [ "$lines" = 1 ] || fail "$unit has $lines ExecStart lines"
  local got
  got=$(sed -n 's/^ExecStart=//p' "$unit")
  [ "$got" = "$exec" ] || fail "$unit starts '$got', not '$exec'"
  grep -qx 'Restart=on-failure' "$unit" || fail "$unit does not restart the client after a crash"
  grep -qx 'Type=notify' "$unit" || fail "$unit does not wait for the client to say that it runs"
  # The start limit counts only in [Unit].
  local limits
  limits=$(awk '/^\[/ { section = $0 } /^StartLimit(IntervalSec|Burst)=/ { print section }' "$unit" | sort -u)
  [ "$limits" = "[Unit]" ] || fail "$unit does not bound its restarts in [Unit]: '$limits'"
  # The client's statuses for a start that cannot succeed (its ExitStatus):
  # restarting after them only repeats the failure.
  local prevent
  prevent=$(sed -n 's/^RestartPreventExitStatus=//p' "$unit")
  [ "$prevent" = "2 4 5 6 8" ] || fail "$unit restarts after a start that cannot succeed: RestartPreventExitStatus='$prevent'"
  ! grep '^KillSignal=' "$unit" | grep -vqx 'KillSignal=SIGTERM' || fail "$unit stops the client with another signal than SIGTERM"
  ! grep -Eq '^KillMode=(none|process)' "$unit" || fail "$unit leaves processes of the client behind"
  ! grep -Eiq '^PrivateTmp=(yes|true|on|1)' "$unit" || fail "$unit gives the client a private /tmp"
  grep -qx 'PrivateTmp=no' "$unit" || fail "$unit does not say that /tmp is shared"
}

# 1. DESTDIR with the prefix the tree was configured with.
dest=$work/dest
DESTDIR=$dest "$cmake" --install "$build" >"$work/install.log" || { cat "$work/install.log"; fail "install into DESTDIR"; }
bin=$(under "$prefix" "$bindir")/tazclient
unit=$(under "$prefix" "$unitdir")/tazclient.service
[ -x "$dest$bin" ] || fail "no executable client at $dest$bin"
runs() { # binary: the client prints its usage
  "$1" -h 2>"$work/usage" || true
  grep -q 'Morvalent Connector Client' "$work/usage" || fail "$1 does not run: $(cat "$work/usage")"
}
runs "$dest$bin"
check_unit "$dest$unit" "$bin"
installed=$(cd "$dest" && find . -type f | sed 's/^\.//' | sort)
expected=$(printf '%s\n' "$bin" "$unit" | sort)
[ "$installed" = "$expected" ] || fail "installed files:
$installed
expected:
$expected"

# 2. A prefix given at install time, with a blank that systemd must see quoted.
other="$work/opt dir"
"$cmake" --install "$build" --prefix "$other" >"$work/install2.log" || { cat "$work/install2.log"; fail "install under $other"; }
bin2=$(under "$other" "$bindir")/tazclient
unit2=$(under "$other" "$unitdir")/tazclient.service
[ -x "$bin2" ] || fail "no executable client at $bin2"
check_unit "$unit2" "\"$bin2\""
runs "$bin2"

# 3. A prefix that systemd cannot start a program from (a quote in the path,
# which no quoting in the unit gets past): the install fails, names the path
# and leaves nothing there.
odd="$work/it's"
if "$cmake" --install "$build" --prefix "$odd" >"$work/install3.log" 2>&1; then
  fail "install under $odd succeeded although systemd cannot start $odd/$bindir/tazclient"
fi
grep -qF "systemd cannot start $(under "$odd" "$bindir")/tazclient" "$work/install3.log" ||
  fail "the failed install under $odd does not say why: $(cat "$work/install3.log")"
[ ! -e "$odd" ] || fail "the failed install left files under $odd: $(find "$odd")"

# 4. systemd's own check of the unit, where the binary it names exists.
if command -v systemd-analyze >/dev/null; then
  out=$(cd "$work" && systemd-analyze verify "$unit2" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify warns: $out"
  echo "systemd-analyze verify $unit2: no findings"
else
  echo "systemd-analyze not installed: the unit was not verified by systemd"
fi
echo "PASS"
