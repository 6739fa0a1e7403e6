#!/bin/sh
# The VM benchmark, run by the guest's init (busybox sh). The same O_DIRECT dd
# runs go through three paths to a mass-storage device: the gadget on dummy_hcd
# read directly, Linux's USB/IP over loopback (usbipd, usbip bind/attach) and
# the client with its C++ test hub; usbip and the client stay attached and take
# turns for BENCH_ROUNDS rounds. Prints a table between "BENCH BEGIN" and
# "BENCH END". Busybox runs its own applets before PATH: GNU dd is called by its
# full path.

T=/tmp/bench
mkdir -p $T
MIB=${BENCH_MIB:-200}
SMALL=${BENCH_SMALL:-2000}
ROUNDS=${BENCH_ROUNDS:-1}
PORT=17701
R=$T/results
: > $R

say() { echo "bench: $*"; }

# Runs "$@" every 0.2 s until it succeeds or the seconds in $1 have passed.
wait_until() {
    _tries=$(($1 * 5))
    shift
    while [ $_tries -gt 0 ]; do
        "$@" && return 0
        sleep 0.2
        _tries=$((_tries - 1))
    done
    return 1
}

disks() { ls -d /sys/block/sd* 2>/dev/null | sed 's|.*/||'; }
new_name() { # a name of the list $2 that is not in the list $1
    for n in $2; do
        case " $(echo $1) " in *" $n "*) ;; *) echo "$n"; return 0 ;; esac
    done
    return 1
}
# The disks whose device path holds $1 (the host controller: dummy_hcd, vhci_hcd).
disks_on() {
    for n in $(disks); do
        case $(readlink -f /sys/block/$n) in *"$1"*) echo $n ;; esac
    done
}
has_new_disk() { new_name "$1" "$(disks_on $2)" > /dev/null; }
# Waits for a disk on the controller $2 that is not in $1 and sets DISK to it.
wait_disk() { # disks before, controller
    DISK=
    wait_until 60 has_new_disk "$1" $2 || return 1
    DISK=$(new_name "$1" "$(disks_on $2)")
    wait_until 10 test -b /dev/$DISK
}

# Clock ticks (user + system) of the processes whose ids are given.
ticks() {
    _t=0
    for p in "$@"; do
        [ -r /proc/$p/stat ] || continue
        _t=$((_t + $(sed 's/.*) //' /proc/$p/stat | awk '{ print $12 + $13 }')))
    done
    echo $_t
}
# Context switches (voluntary and not) of every thread of these processes.
switches() {
    _s=0
    for p in "$@"; do
        for f in /proc/$p/task/*/status; do
            [ -r "$f" ] || continue
            _s=$((_s + $(awk '/ctxt_switches/ { n += $2 } END { print n + 0 }' "$f")))
        done
    done
    echo $_s
}
# One line per thread: "pid/tid/name ticks voluntary involuntary wchan", for the
# profile (a voluntary switch is a sleep, so a wake-up follows); the
# kernel function a thread sleeps in tells its role (TCP, UNIX socket, futex).
threads() {
    for p in "$@"; do
        for d in /proc/$p/task/*; do
            [ -r $d/stat ] || continue
            _n=$(cat $d/comm | tr ' ' '_')
            _c=$(sed 's/.*) //' $d/stat | awk '{ print $12 + $13 }')
            _w=$(awk '/^voluntary_ctxt_switches/ { v = $2 } /^nonvoluntary_ctxt_switches/ { n = $2 }
                      END { print v + 0, n + 0 }' $d/status)
            echo "$p/${d##*/}/$_n $_c $_w $(cat $d/wchan 2>/dev/null)"
        done
    done
}
# TCP segments this machine has sent (every path's TCP is on loopback).
tcp_out_segments() { awk '$1 == "Tcp:" && $12 ~ /^[0-9]+$/ { print $12 }' /proc/net/snmp; }
# The words of the list $2 that are not in the list $1.
others() {
    for n in $2; do
        case " $(echo $1) " in *" $n "*) ;; *) echo $n ;; esac
    done
}
# Process ids of the kernel threads with this name.
kthreads() {
    for d in /proc/[0-9]*; do
        [ "$(cat $d/comm 2>/dev/null)" = "$1" ] && echo ${d#/proc/}
    done
}

# Runs one dd and appends "path test bytes seconds clientticks hubticks clientsw hubsw
# kernelticks kernelsw". CLIENT_PIDS and HUB_PIDS name the processes whose CPU is
# counted, KERNEL_PIDS the client's vhci_hcd threads when they are not the client.
measure() { # path, test, dd arguments...
    _path=$1 _test=$2
    shift 2
    threads $CLIENT_PIDS $HUB_PIDS $KERNEL_PIDS > $T/threads.before
    _s0=$(tcp_out_segments)
    _c0=$(ticks $CLIENT_PIDS) _h0=$(ticks $HUB_PIDS) _k0=$(ticks $KERNEL_PIDS)
    _w0=$(switches $CLIENT_PIDS) _x0=$(switches $HUB_PIDS) _y0=$(switches $KERNEL_PIDS)
    /usr/bin/dd "$@" 2> $T/dd.err
    _rc=$?
    _c1=$(ticks $CLIENT_PIDS) _h1=$(ticks $HUB_PIDS) _k1=$(ticks $KERNEL_PIDS)
    _w1=$(switches $CLIENT_PIDS) _x1=$(switches $HUB_PIDS) _y1=$(switches $KERNEL_PIDS)
    if [ $_rc -ne 0 ]; then
        say "$_path $_test: dd failed: $(tail -n 1 $T/dd.err)"
        return 1
    fi
    _line=$(tail -n 1 $T/dd.err)
    _bytes=$(echo "$_line" | awk '{ print $1 }')
    _secs=$(echo "$_line" | sed 's/.*copied, \([0-9.e+-]*\) s.*/\1/')
    echo "$_path $_test $_bytes $_secs $((_c1 - _c0)) $((_h1 - _h0)) $((_w1 - _w0)) $((_x1 - _x0)) $((_k1 - _k0)) $((_y1 - _y0))" >> $R
    say "$_path $_test: $_line"
    [ "$_test" = small ] && say "$_path: $(( ($(tcp_out_segments) - _s0) * 100 / SMALL )) TCP segments per 100 small reads"
    if [ -n "$CLIENT_PIDS$HUB_PIDS" ] && [ "$ROUND" = "$ROUNDS" ]; then
        threads $CLIENT_PIDS $HUB_PIDS $KERNEL_PIDS > $T/threads.after
        if [ "$_test" = small ]; then _n=$SMALL _u=read; else _n=$MIB _u=MiB; fi
        say "$_path $_test: per thread (CPU ticks, sleeps and preemptions per $_u):"
        awk -v n=$_n -v u=$_u 'NR == FNR { c[$1] = $2; v[$1] = $3; w[$1] = $4; next }
            { dc = $2 - c[$1]; dv = $3 - v[$1]; dw = $4 - w[$1]
              if (dc > 0 || dv > 0 || dw > 0)
                  printf "bench:   %-24s %5d ticks %6.2f sleeps/%s %5.2f preempted/%s  sleeps in %s\n", $1, dc, dv / n, u, dw / n, u, $5 }' \
            $T/threads.before $T/threads.after
    fi
}

# Samples what each thread of these processes sleeps in until $T/sampling goes,
# then prints "count tid/name wchan" lines, most frequent first.
sample_wchans() {
    while [ -e $T/sampling ]; do
        for p in "$@"; do
            for d in /proc/$p/task/*; do
                echo "${d##*/}/$(cat $d/comm 2>/dev/null) $(cat $d/wchan 2>/dev/null)"
            done
        done
    done | sort | uniq -c | sort -rn | head -n 30
}

# The three dd runs on /dev/$2; in the last round, with BENCH_SAMPLE set, one more run of small reads
# (not measured) while the threads' wait channels are sampled; with BENCH_PERF set,
# one more under perf (every CPU), whose profile is printed.
run_path() { # path name, disk
    say "$1 on /dev/$2 ($(cat /sys/block/$2/size) sectors)"
    measure "$1" read if=/dev/$2 of=/dev/null bs=1M count=$MIB iflag=direct
    measure "$1" write if=$T/pattern of=/dev/$2 bs=1M count=$MIB oflag=direct
    measure "$1" small if=/dev/$2 of=/dev/null bs=512 count=$SMALL iflag=direct
    [ "$ROUND" = "$ROUNDS" ] || return 0
    if [ -n "$BENCH_SAMPLE" ] && [ -n "$CLIENT_PIDS$HUB_PIDS" ]; then
        touch $T/sampling
        sample_wchans $CLIENT_PIDS $HUB_PIDS $KERNEL_PIDS > $T/samples &
        _sampler=$!
        /usr/bin/dd if=/dev/$2 of=/dev/null bs=512 count=$SMALL iflag=direct 2>/dev/null
        rm -f $T/sampling
        wait $_sampler
        say "$1: wait channels sampled during $SMALL more small reads (samples, thread, where):"
        sed 's/^/bench:   /' $T/samples
    fi
    if [ -n "$BENCH_PERF" ] && [ -x /usr/bin/perf ]; then
        /usr/bin/perf record -q -a -g -e cpu-clock -F 1000 -o $T/perf.data -- \
            /usr/bin/dd if=/dev/$2 of=/dev/null bs=512 count=$SMALL iflag=direct 2>/dev/null
        say "$1: where the CPU went during $SMALL more small reads (perf, cpu-clock, all CPUs):"
        /usr/bin/perf report -q -i $T/perf.data --stdio --no-children -g none --sort comm 2>/dev/null | sed 's/^/bench:   /'
        /usr/bin/perf report -q -i $T/perf.data --stdio --no-children -g none --sort comm,dso 2>/dev/null | head -n 20 | sed 's/^/bench:   /'
        /usr/bin/perf report -q -i $T/perf.data --stdio --no-children -g none --sort comm,sym 2>/dev/null | head -n 60 | sed 's/^/bench:   /'
        for _c in $PERF_COMMS; do
            say "$1: $_c, by function:"
            /usr/bin/perf report -q -i $T/perf.data --stdio --no-children --comm $_c --sort sym -g none 2>/dev/null | head -n 50 | sed 's/^/bench:   /'
            say "$1: $_c, by function with what it calls:"
            /usr/bin/perf report -q -i $T/perf.data --stdio --children --comm $_c --sort sym -g none 2>/dev/null | head -n 70 | sed 's/^/bench:   /'
        done
    fi
}

# ---- setup
ip link set lo up
for m in usb-storage sd_mod vhci-hcd usbip-host dummy_hcd libcomposite usb_f_mass_storage; do
    modprobe $m || say "modprobe $m failed"
done
mount -t configfs configfs /sys/kernel/config
/usr/bin/dd if=/dev/urandom of=$T/pattern bs=1M count=$MIB 2>/dev/null
/usr/bin/dd if=/dev/zero of=$T/gadget.img bs=1M count=0 seek=$MIB 2>/dev/null

# ---- the gadget: mass_storage on dummy_hcd, backed by a tmpfs file
G=/sys/kernel/config/usb_gadget/bench
mkdir $G
echo 0x1d6b > $G/idVendor
echo 0x0104 > $G/idProduct
mkdir $G/strings/0x409
echo benchdisk > $G/strings/0x409/serialnumber
echo tazclient > $G/strings/0x409/manufacturer
echo "bench gadget" > $G/strings/0x409/product
mkdir $G/configs/c.1 $G/functions/mass_storage.0
echo $T/gadget.img > $G/functions/mass_storage.0/lun.0/file
ln -s $G/functions/mass_storage.0 $G/configs/c.1/
before=$(disks)
echo $(ls /sys/class/udc | head -n 1) > $G/UDC
if wait_disk "$before" dummy_hcd; then
    CLIENT_PIDS= HUB_PIDS= KERNEL_PIDS=
    ROUND=$ROUNDS run_path direct $DISK
else
    say "the gadget gave no disk"
fi

# ---- Linux's USB/IP over loopback
gadget_busid() {
    for d in /sys/bus/usb/devices/*; do
        case ${d##*/} in *:*) continue ;; esac
        [ "$(cat $d/idVendor 2>/dev/null)" = 1d6b ] && [ "$(cat $d/idProduct 2>/dev/null)" = 0104 ] &&
            { echo ${d##*/}; return 0; }
    done
    return 1
}
busid=$(gadget_busid)
say "clock source: $(cat /sys/devices/system/clocksource/clocksource0/current_clocksource 2>/dev/null)"
say "the gadget is USB device $busid"
/usr/sbin/usbipd -D > $T/usbipd.log 2>&1
sleep 1
/usr/sbin/usbip bind -b "$busid" > $T/usbip.log 2>&1 || say "usbip bind: $(cat $T/usbip.log)"
before=$(disks)
/usr/sbin/usbip attach -r 127.0.0.1 -b "$busid" > $T/usbip.log 2>&1 || say "usbip attach: $(cat $T/usbip.log)"
USBIP_DISK=
if wait_disk "$before" vhci_hcd; then
    USBIP_DISK=$DISK
    USBIP_CLIENT="$(kthreads vhci_rx) $(kthreads vhci_tx)"
    USBIP_HUB="$(kthreads stub_rx) $(kthreads stub_tx)"
    say "usbip kernel threads: client $USBIP_CLIENT, hub $USBIP_HUB"
else
    say "usbip attach gave no disk"
fi

# ---- the client and its C++ test hub on loopback
/usr/local/bin/fakehub --no-stdin --quiet --compress never --disk $MIB --port $PORT > $T/hub.log 2>&1 &
HUB=$!
cat > $T/client.ini <<INI
[General]
AutoFind=0
[Settings]
ManualHubs=127.0.0.1:$PORT
INI
/usr/local/bin/tazclient -c $T/client.ini -l $T/client.log > $T/client.out 2>&1 &
CLIENT=$!
tz() { timeout 30 /usr/local/bin/tazclient -t "$1" 2>&1; }
client_ready() { grep -q "IPC available at" $T/client.log 2>/dev/null; }
address() {
    tz LIST | awk -v p=":$PORT)" '
        !/-->/ { h = index($0, p) > 0; next }
        h && match($0, /\([^() ]+\)/) { print substr($0, RSTART + 1, RLENGTH - 2); exit }'
}
has_address() { [ -n "$(address)" ]; }
if wait_until 30 client_ready && wait_until 30 has_address; then
    before=$(disks)
    reply=$(tz "USE,$(address)")
    [ -z "$(echo $reply)" ] || say "USE answered: $reply"
    if wait_disk "$before" vhci_hcd; then
        TAZ_DISK=$DISK
        TAZ_KERNEL=$(others "$USBIP_CLIENT" "$(kthreads vhci_rx) $(kthreads vhci_tx)")
        say "client $CLIENT, hub $HUB, its vhci_hcd threads $TAZ_KERNEL"
    else
        say "USE gave no disk"; tail -n 30 $T/client.log
    fi
else
    say "the client or the hub did not come up"; tail -n 30 $T/client.log $T/hub.log
fi

# ---- the rounds: the two paths in turn, so that the host's load hits both alike
ROUND=1
while [ $ROUND -le $ROUNDS ]; do
    [ $ROUNDS -gt 1 ] && say "round $ROUND of $ROUNDS"
    if [ -n "$USBIP_DISK" ]; then
        CLIENT_PIDS=$USBIP_CLIENT HUB_PIDS=$USBIP_HUB KERNEL_PIDS= PERF_COMMS=
        run_path usbip $USBIP_DISK
    fi
    if [ -n "$TAZ_DISK" ]; then
        CLIENT_PIDS=$CLIENT HUB_PIDS=$HUB KERNEL_PIDS=$TAZ_KERNEL PERF_COMMS="tazclient fakehub"
        run_path tazclient $TAZ_DISK
    fi
    ROUND=$((ROUND + 1))
done
kill $CLIENT $HUB 2>/dev/null

# ---- the table
hz=100
echo "BENCH BEGIN"
awk -v hz=$hz -v small=$SMALL '
    { k = $1 " " $2; bytes[k] += $3; secs[k] += $4; ct[k] += $5; ht[k] += $6; cw[k] += $7; hw[k] += $8; kt[k] += $9; kw[k] += $10
      if ($2 == "small") runs[$1]++
      if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
    function mbs(k) { return secs[k] > 0 ? bytes[k] / secs[k] / 1e6 : 0 }
    function lat(k) { return bytes[k] > 0 ? secs[k] * 1000 / (bytes[k] / 512) : 0 }
    function ratio(a, b) { return b > 0 ? sprintf("%.2fx", a / b) : "-" }
    function pergib(t, k) { return bytes[k] > 0 ? sprintf("%.1f", t / hz / (bytes[k] / 1073741824)) : "-" }
    END {
        printf "| path | read MB/s | write MB/s | 512 B read ms | read vs usbip | write vs usbip | latency vs usbip |\n"
        printf "|---|---|---|---|---|---|---|\n"
        for (i = 1; i <= n; i++) {
            p = order[i]; r = p " read"; w = p " write"; s = p " small"
            printf "| %s | %.1f | %.1f | %.2f | %s | %s | %s |\n", p, mbs(r), mbs(w), lat(s),
                ratio(mbs(r), mbs("usbip read")), ratio(mbs(w), mbs("usbip write")), ratio(lat(s), lat("usbip small"))
        }
        printf "\n| path | client CPU s/GiB read | hub CPU s/GiB read | client CPU s/GiB write | hub CPU s/GiB write | client ms CPU per 512 B read | hub ms CPU per 512 B read | client switches/read | hub switches/read | vhci threads CPU s/GiB read, write | vhci switches/read |\n"
        printf "|---|---|---|---|---|---|---|---|---|---|---|\n"
        for (i = 1; i <= n; i++) {
            p = order[i]; r = p " read"; w = p " write"; s = p " small"
            if (p == "direct") continue
            kern = p == "usbip" ? "(the client)" : pergib(kt[r], r) ", " pergib(kt[w], w)
            ksw = p == "usbip" ? "(the client)" : sprintf("%.1f", kw[s] / small / runs[p])
            printf "| %s | %s | %s | %s | %s | %.2f | %.2f | %.1f | %.1f | %s | %s |\n", p, pergib(ct[r], r), pergib(ht[r], r),
                pergib(ct[w], w), pergib(ht[w], w), ct[s] * 1000 / hz / small / runs[p], ht[s] * 1000 / hz / small / runs[p],
                cw[s] / small / runs[p], hw[s] / small / runs[p], kern, ksw
        }
    }' $R
echo "BENCH END"
