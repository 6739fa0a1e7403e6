#!/bin/sh
# The VM test's scenario, run by the guest's init (busybox sh). Four test hubs
# on loopback serve a disk (A), a keyboard (B) and, for the exit, a disk (C) and
# a keyboard (D); the built client uses their devices through the kernel's
# vhci_hcd. Every step prints one line "STEP <n> <name>: PASS" or
# "STEP <n> <name>: FAIL <reason>". Busybox runs its own applets before PATH:
# GNU tools are called by their full path.

T=/tmp/vm
mkdir -p $T
PORT_A=17601 PORT_B=17602 PORT_C=17603 PORT_D=17604
failed=0

say() { echo "vmtest: $*"; }
pass() { echo "STEP $1: PASS"; }
fail() {
    echo "STEP $1: FAIL $2"
    failed=1
}

# Runs "$@" every 0.2 s until it succeeds or the seconds in $1 have passed.
wait_until() {
    _limit=$1
    shift
    _tries=$((_limit * 5))
    while [ $_tries -gt 0 ]; do
        "$@" && return 0
        sleep 0.2
        _tries=$((_tries - 1))
    done
    return 1
}

tz() { timeout 30 /usr/local/bin/tazclient -t "$1" 2>&1; }

# Attached vhci ports: status rows whose state is not 004 (free).
attached() {
    cat /sys/devices/platform/vhci_hcd*/status* 2>/dev/null |
        awk '$1 == "hs" || $1 == "ss" { if ($3 != "004") n++ } END { print n + 0 }'
}
attached_is() { [ "$(attached)" -eq "$1" ]; }

# The device address that LIST prints for the (only) device of the hub on this port.
address_of() {
    tz LIST | awk -v p=":$1)" '
        !/-->/ { h = index($0, p) > 0; next }
        h && match($0, /\([^() ]+\)/) { print substr($0, RSTART + 1, RLENGTH - 2); exit }'
}
has_address() { [ -n "$(address_of "$1")" ]; }

disks() { ls -d /sys/block/sd* 2>/dev/null | sed 's|.*/||'; }
hidraws() { ls /sys/class/hidraw 2>/dev/null; }
# A name of $2 (a list) that is not in $1 (a list).
new_name() {
    for n in $2; do
        case " $(echo $1) " in *" $n "*) ;; *) echo "$n"; return 0 ;; esac
    done
    return 1
}
file_exists() { [ -e "$1" ]; }
gone() { ! kill -0 "$1" 2>/dev/null; }

mark() { echo "vmtest mark $1" > /dev/kmsg; }
since_mark() { dmesg | sed -n "/vmtest mark $1\$/,\$p"; }
# What vhci_hcd and usbip say when all goes well (the timestamp removed); any other
# line of theirs is an error. "already given back": a request answered before its
# unlink, a race the driver expects; "connection closed": the driver's receiver
# sees its own shutdown of the socket during a detach.
vhci_normal='^vhci_hcd vhci_hcd\.[0-9]+: (pdev\([0-9]+\) rhport\([0-9]+\) sockfd\([0-9]+\)|devid\([0-9]+\) speed\([0-9]+\) speed_str\([a-z-]+\)|Device attached)$'
vhci_normal="$vhci_normal"'|^vhci_hcd: (connection closed|stop threads|release socket|disconnect device|unlink->seqnum [0-9]+|urb->status -?[0-9]+|the urb \(seqnum [0-9]+\) was already given back)$'
vhci_normal="$vhci_normal"'|^usb [0-9.-]+: new (low|full|high)-speed USB device number [0-9]+ using vhci_hcd$'
vhci_normal="$vhci_normal"'|^input: .* as /devices/platform/vhci_hcd\.[0-9]+/|^hid-generic .* on usb-vhci_hcd\.[0-9]+-'
# Kernel lines since the mark: vhci_hcd or usbip lines that are not normal, resets,
# and kernel warnings; a lost mark is an error too.
kernel_errors() {
    _text=$(since_mark "$1")
    [ -n "$_text" ] || { echo "the kernel log no longer holds the mark $1"; return; }
    echo "$_text" | sed 's/^\[ *[0-9.]*\] //' | grep -iE 'vhci|usbip' | grep -vE "$vhci_normal"
    echo "$_text" | grep -E 'BUG:|WARNING:|Oops|Call Trace|general protection|reset [a-z]+-speed USB device'
}

start_hub() { # port, log name, hub options...
    _port=$1 _name=$2
    shift 2
    # Each hub has its own identity and host name, which is the hub part of its
    # devices' addresses.
    /usr/local/bin/fakehub --no-stdin --port "$_port" --name "hub$_name" --host "hub$_name.vm" \
        --identity "0f4a6b10-5c2e-4d7a-9b3e-00000000000$_name" "$@" > $T/hub-$_name.log 2>&1 &
    eval "HUB_$_name=$!"
}

# Uses the device of the hub on this port and waits for a new name in the list
# (disks or hidraws); sets NEW to it.
use_and_wait() { # step, port, lister
    NEW=
    _addr=$(address_of "$2")
    [ -n "$_addr" ] || { fail "$1" "the hub on port $2 lists no device"; return 1; }
    _before=$($3)
    _ports=$(attached)
    _reply=$(tz "USE,$_addr")
    [ -z "$(echo $_reply)" ] || say "USE,$_addr answered: $_reply"
    _more() { [ "$(attached)" -gt "$_ports" ]; }
    if ! wait_until ${ATTACH_WAIT:-20} _more; then
        fail "$1" "USE,$_addr attached no port within ${ATTACH_WAIT:-20} s"
        return 1
    fi
    if ! wait_until ${APPEAR_WAIT:-60} has_new "$_before" $3; then
        fail "$1" "no new entry in $3 within ${APPEAR_WAIT:-60} s after USE,$_addr"
        return 1
    fi
    NEW=$(new_name "$_before" "$($3)")
}
has_new() { new_name "$1" "$($2)" > /dev/null; }

diagnostics() {
    echo "---- kernel (vhci, usbip, usb, scsi, hid lines)"
    dmesg | grep -iE 'vhci|usbip|usb|sd |scsi|hid|vmtest|BUG|WARN|Call Trace' | tail -n 120
    echo "---- client log (tail)"
    tail -n 80 $T/client.log
    for h in A B C D E F G; do
        [ -f $T/hub-$h.log ] || continue
        echo "---- hub $h (tail)"
        tail -n 20 $T/hub-$h.log
    done
    if [ -f $T/slow.log ]; then
        echo "---- client log of the slow links (tail)"
        tail -n 80 $T/slow.log
        tail -n 5 $T/slow-*.err $T/relay.log 2>/dev/null
    fi
    if [ -f $T/dead.log ]; then
        echo "---- client log of the dead links (tail)"
        tail -n 80 $T/dead.log
    fi
}

# ---- setup
ip link set lo up
for m in usb-storage sd_mod usbhid hid-generic; do
    modprobe $m || say "modprobe $m failed"
done
mkfifo $T/keys-b $T/keys-d
start_hub $PORT_A A --disk 64
start_hub $PORT_B B --keyboard --keys-fifo $T/keys-b
start_hub $PORT_C C --disk 8
start_hub $PORT_D D --keyboard --keys-fifo $T/keys-d
cat > $T/client.ini <<EOF
[General]
AutoFind=0
AutoRefreshLookupPeriod=5
[Transport]
PingInterval=1
PingTimeout=5
[Settings]
ManualHubs=127.0.0.1:$PORT_A,127.0.0.1:$PORT_B,127.0.0.1:$PORT_C,127.0.0.1:$PORT_D
EOF
/usr/local/bin/tazclient -c $T/client.ini -l $T/client.log > $T/client.out 2>&1 &
CLIENT=$!
client_ready() { grep -q "IPC available at" $T/client.log 2>/dev/null; }
setup_error=
wait_until 30 client_ready || setup_error="$setup_error the client did not open its command pipe in 30 s;"
for h in A B C D; do
    eval "kill -0 \$HUB_$h" 2>/dev/null || setup_error="$setup_error hub $h did not start;"
done
[ -d /sys/bus/platform/drivers/vhci_hcd ] || setup_error="$setup_error vhci_hcd is not loaded after the client started;"
if [ -z "$setup_error" ]; then
    for p in $PORT_A $PORT_B $PORT_C $PORT_D; do
        wait_until 30 has_address $p || setup_error="$setup_error the hub on port $p lists no device;"
    done
fi
tz LIST
echo
if [ -n "$setup_error" ]; then
    for s in "1 disk" "2 keyboard" "3 second-use" "6 storage-unbind" "4a stop-using" "4b hub-killed" \
        "4c hub-frozen" "4d exit" "5 dmesg"; do
        fail "$s" "not run, setup failed:$setup_error"
    done
    diagnostics
    exit 1
fi
mark start

# Fails the step when the kernel logged an error since the mark.
kernel_clean() { # step, mark
    _errors=$(kernel_errors "$2")
    [ -z "$_errors" ] || { fail "$1" "kernel: $(echo "$_errors" | head -n 1)"; return 1; }
}

# ---- 1: the disk
step_disk() {
    s="1 disk"
    use_and_wait "$s" $PORT_A disks || return
    disk=$NEW
    wait_until 10 file_exists /dev/$disk || { fail "$s" "/dev/$disk did not appear"; return; }
    say "the disk is /dev/$disk ($(cat /sys/block/$disk/size) sectors), attached ports:"
    cat /sys/devices/platform/vhci_hcd*/status* | awk '($1 == "hs" || $1 == "ss") && $3 != "004"'
    /usr/bin/dd if=/dev/urandom of=$T/pattern bs=1M count=8 2>/dev/null
    /usr/bin/dd if=$T/pattern of=/dev/$disk bs=1M oflag=direct conv=fsync 2>$T/dd.err ||
        { fail "$s" "O_DIRECT write failed: $(tail -n 1 $T/dd.err)"; return; }
    /usr/bin/dd if=/dev/$disk of=$T/readback bs=1M count=8 iflag=direct 2>$T/dd.err ||
        { fail "$s" "O_DIRECT read failed: $(tail -n 1 $T/dd.err)"; return; }
    want=$(/usr/bin/sha256sum < $T/pattern | cut -d' ' -f1)
    got=$(/usr/bin/sha256sum < $T/readback | cut -d' ' -f1)
    [ "$want" = "$got" ] || { fail "$s" "read back $got, wrote $want"; return; }
    pass "$s"
}
step_disk

# ---- 2: the keyboard
step_keyboard() {
    s="2 keyboard"
    mark keyboard
    use_and_wait "$s" $PORT_B hidraws || return
    hid=$NEW
    wait_until 10 file_exists /dev/$hid || { fail "$s" "/dev/$hid did not appear"; return; }
    # The hub types the line and its newline: six boot reports, a, b and Enter down and up.
    /usr/bin/dd if=/dev/$hid of=$T/keys.raw bs=8 count=6 2>/dev/null &
    reader=$!
    sleep 1
    # Opening the FIFO waits for the hub to read it.
    (echo "ab" > $T/keys-b) &
    wait_until 20 gone $reader || { kill $reader; fail "$s" "no 6 key reports arrived through /dev/$hid"; return; }
    reports=$(hexdump -v -e '8/1 "%02x " "\n"' $T/keys.raw)
    say "reports: $(echo $reports)"
    keys=$(echo "$reports" | awk '$3 != "00" { printf "%s ", $3 }')
    [ "$keys" = "04 05 28 " ] || { fail "$s" "key usages '$keys', typed a, b, Enter (04 05 28)"; return; }
    # Unbinding usbhid kills its held interrupt request: the unbind returns only once
    # the kernel has the request back.
    intf=$(ls /sys/bus/usb/drivers/usbhid | grep ':' | head -n 1)
    [ -n "$intf" ] || { fail "$s" "usbhid drives no interface"; return; }
    (echo "$intf" > /sys/bus/usb/drivers/usbhid/unbind; echo done > $T/unbind-hid.done) &
    wait_until 20 file_exists $T/unbind-hid.done ||
        { fail "$s" "unbinding usbhid from $intf hangs: its interrupt request never came back"; return; }
    hidraw_gone() { [ ! -e /dev/$hid ]; }
    wait_until 10 hidraw_gone || { fail "$s" "/dev/$hid still there after the unbind"; return; }
    # vhci_hcd logs each unlink that the client has answered.
    unlink_answered() { since_mark keyboard | grep -q 'vhci_hcd: unlink->seqnum'; }
    wait_until 5 unlink_answered || { fail "$s" "the kernel logged no answered unlink"; return; }
    kernel_clean "$s" keyboard || return
    pass "$s"
}
step_keyboard

# ---- 3: a second USE of the attached disk
step_second_use() {
    s="3 second-use"
    before=$(attached)
    [ "$before" -ge 1 ] || { fail "$s" "no port attached before the second USE"; return; }
    disks_before=$(disks)
    said_before=$(grep -c 'already attached' $T/client.log)
    tz "USE,$(address_of $PORT_A)" > /dev/null
    # The bridge says so when it turns the grant down.
    said() { [ "$(grep -c 'already attached' $T/client.log)" -gt "$said_before" ]; }
    wait_until 20 said || { fail "$s" "the client did not log that the disk is already attached"; return; }
    more() { [ "$(attached)" -gt "$before" ]; }
    if wait_until 3 more; then
        fail "$s" "attached ports went from $before to $(attached)"
        return
    fi
    [ "$(disks)" = "$disks_before" ] || { fail "$s" "disks changed: $(echo $(disks))"; return; }
    pass "$s"
}
step_second_use

# ---- 6: usb-storage unbound during a large read
step_storage_unbind() {
    s="6 storage-unbind"
    mark storage-unbind
    [ -n "$disk" ] && [ -e /dev/$disk ] || { fail "$s" "no disk from step 1"; return; }
    intf=$(ls /sys/bus/usb/drivers/usb-storage | grep ':' | head -n 1)
    [ -n "$intf" ] || { fail "$s" "usb-storage drives no interface"; return; }
    (
        rc=0 n=0
        while [ $rc -eq 0 ] && [ $n -lt 100 ]; do
            /usr/bin/dd if=/dev/$disk of=/dev/null bs=1M iflag=direct 2>/dev/null
            rc=$? n=$((n + 1))
        done
        echo $rc > $T/read6.rc
    ) &
    sleep 1
    (echo "$intf" > /sys/bus/usb/drivers/usb-storage/unbind; echo done > $T/unbind-storage.done) &
    wait_until 30 file_exists $T/unbind-storage.done ||
        { fail "$s" "unbinding usb-storage from $intf hangs"; return; }
    wait_until 30 file_exists $T/read6.rc || { fail "$s" "the read did not end after the unbind"; return; }
    sleep 1
    kernel_clean "$s" storage-unbind || return
    pass "$s"
}
step_storage_unbind

# ---- 4a: STOP USING frees each port
step_stop_using() {
    s="4a stop-using"
    mark stop-using
    n=$(attached)
    [ "$n" -eq 2 ] || { fail "$s" "$n ports attached before, want the disk and the keyboard"; return; }
    tz "STOP USING,$(address_of $PORT_B)" > /dev/null
    wait_until 20 attached_is 1 || { fail "$s" "the keyboard's port is still attached ($(attached))"; return; }
    tz "STOP USING,$(address_of $PORT_A)" > /dev/null
    wait_until 20 attached_is 0 || { fail "$s" "the disk's port is still attached ($(attached))"; return; }
    kernel_clean "$s" stop-using || return
    pass "$s"
}
step_stop_using

# ---- 4b: the hub is killed during a dd
step_hub_killed() {
    s="4b hub-killed"
    mark hub-killed
    use_and_wait "$s" $PORT_A disks || return
    d=$NEW
    wait_until 10 file_exists /dev/$d || { fail "$s" "/dev/$d did not appear"; return; }
    (
        rc=0 n=0
        while [ $rc -eq 0 ] && [ $n -lt 100 ]; do
            /usr/bin/dd if=/dev/$d of=/dev/null bs=1M iflag=direct 2>$T/dd4b.err
            rc=$? n=$((n + 1))
        done
        echo $rc > $T/dd4b.rc
    ) &
    sleep 1
    [ ! -f $T/dd4b.rc ] || { fail "$s" "the dd ended before the hub was killed: $(cat $T/dd4b.err)"; return; }
    kill -9 $HUB_A
    wait_until 30 attached_is 0 || { fail "$s" "the port is still attached 30 s after the hub died"; return; }
    wait_until 60 file_exists $T/dd4b.rc || { fail "$s" "the dd did not end"; return; }
    [ "$(cat $T/dd4b.rc)" -ne 0 ] || { fail "$s" "the dd ended without an error"; return; }
    kill -0 $CLIENT 2>/dev/null || { fail "$s" "the client is gone"; return; }
    tz LIST | grep -q "IPC, below are the available devices" || { fail "$s" "the client does not answer LIST"; return; }
    kernel_clean "$s" hub-killed || return
    pass "$s"
}
step_hub_killed

# ---- 4c: a frozen hub is dropped after the ping time-out
step_hub_frozen() {
    s="4c hub-frozen"
    mark hub-frozen
    use_and_wait "$s" $PORT_B hidraws || return
    hid=$NEW
    kill -STOP $HUB_B
    frozen_at=$(date +%s)
    wait_until 40 attached_is 0 || { kill -CONT $HUB_B; fail "$s" "the port is still attached 40 s after the hub froze"; return; }
    say "the frozen hub was dropped after $(($(date +%s) - frozen_at)) s"
    kill -CONT $HUB_B
    kill $HUB_B
    kill -0 $CLIENT 2>/dev/null || { fail "$s" "the client is gone"; return; }
    kernel_clean "$s" hub-frozen || return
    pass "$s"
}
step_hub_frozen

# ---- 4d: EXIT frees every port
step_exit() {
    s="4d exit"
    mark exit
    use_and_wait "$s" $PORT_C disks || return
    use_and_wait "$s" $PORT_D hidraws || return
    [ "$(attached)" -eq 2 ] || { fail "$s" "$(attached) ports attached before EXIT, want 2"; return; }
    tz EXIT > /dev/null
    wait_until 30 gone $CLIENT || { fail "$s" "the client still runs 30 s after EXIT"; return; }
    wait "$CLIENT"
    rc=$?
    attached_is 0 || { fail "$s" "$(attached) ports still attached after EXIT"; return; }
    [ $rc -eq 0 ] || { fail "$s" "the client ended with status $rc"; return; }
    kernel_clean "$s" exit || return
    pass "$s"
}
step_exit

# ---- 5: no vhci_hcd or usbip error in the whole run
step_dmesg() {
    s="5 dmesg"
    kernel_clean "$s" start || return
    pass "$s"
}
step_dmesg

# ---- 7: slow links with the keep-alive's defaults (PingInterval 3 s, PingTimeout 10 s)
# 256 KiB written and read back in 64 KiB commands, at the same time, over two links
# of 32 kbit/s with 300 ms each way (netem and tbf on both ends of a veth pair to
# the hubs' own network namespace): one through a relay that takes the client's
# bytes at once (a TCP forwarder whose socket towards the hub holds 1 MiB), one
# over TCP alone whose queues hold 60 packets, so that the hub's acknowledgements
# wait behind its data.
IP=/usr/local/bin/ip TC=/usr/local/bin/tc
PORT_E=17605 PORT_F=17606 PORT_RELAY=17607

shape() { # command prefix, device, queue bytes
    $1 $TC qdisc add dev $2 root handle 1: netem delay 300ms &&
        $1 $TC qdisc add dev $2 parent 1:1 handle 10: tbf rate 32kbit burst 1600 limit $3
}
# A shaped veth pair: $1 here (10.77.$3.1), $2 in the hubs' namespace (10.77.$3.2).
link_to_hubs() { # device here, device there, subnet, queue bytes
    $IP link add $1 type veth peer name $2 && $IP link set $2 netns hubs &&
        $IP addr add 10.77.$3.1/24 dev $1 && $IP link set $1 up &&
        $IP netns exec hubs $IP addr add 10.77.$3.2/24 dev $2 && $IP netns exec hubs $IP link set $2 up &&
        shape "" $1 $4 && shape "$IP netns exec hubs" $2 $4
}
slow_hub() { # name, subnet, port
    $IP netns exec hubs /usr/local/bin/fakehub --no-stdin --address 10.77.$2.2 --port $3 --name "hub$1" \
        --host "hub$1.vm" --identity "0f4a6b10-5c2e-4d7a-9b3e-00000000000$1" --disk 1 > $T/hub-$1.log 2>&1 &
}
# Writes 256 KiB to /dev/$1 and reads it back, 64 KiB a command; $T/slow-$2.rc at the end.
slow_transfer() { # disk, name
    (
        _start=$(date +%s)
        _written=$_start
        /usr/bin/dd if=$T/pattern256 of=/dev/$1 bs=64K count=4 oflag=direct 2> $T/slow-$2.err &&
            _written=$(date +%s) &&
            /usr/bin/dd if=/dev/$1 of=$T/readback-$2 bs=64K count=4 iflag=direct 2>> $T/slow-$2.err
        _rc=$?
        echo "written in $((_written - _start)) s, read back in $(($(date +%s) - _written)) s" >> $T/slow-$2.err
        echo $_rc > $T/slow-$2.rc
    ) &
}
slow_check() { # step, name, hub address
    _dropped=$(grep -E "Hub $3 has|Server ping timeout" $T/slow.log | head -n 1)
    if [ "$(cat $T/slow-$2.rc)" -ne 0 ]; then
        fail "$1" "the transfer failed: $(grep -m 1 'dd:' $T/slow-$2.err); client: $_dropped"
        return
    fi
    [ "$(/usr/bin/sha256sum < $T/readback-$2 | cut -d' ' -f1)" = "$want256" ] ||
        { fail "$1" "the data read back differs from what was written"; return; }
    [ -z "$_dropped" ] || { fail "$1" "client: $_dropped"; return; }
    say "$1: $(tail -n 1 $T/slow-$2.err)"
    pass "$1"
}

step_slow_links() {
    sr="7a relay" sc="7b crowded"
    slow_fail() { fail "$sr" "$1"; fail "$sc" "$1"; }
    for m in veth sch_netem sch_tbf; do
        modprobe $m || say "modprobe $m failed"
    done
    { $IP netns add hubs && $IP netns exec hubs $IP link set lo up; } ||
        { slow_fail "no network namespace for the hubs"; return; }
    link_to_hubs vc1 vh1 1 90000 || { slow_fail "the crowded link could not be set up"; return; }
    link_to_hubs vc2 vh2 2 30000 || { slow_fail "the relay's link could not be set up"; return; }
    # Sockets made from now on hold 1 MiB to send: the relay's towards the hub.
    echo "4096 1048576 4194304" > /proc/sys/net/ipv4/tcp_wmem
    slow_hub E 1 $PORT_E
    slow_hub F 2 $PORT_F
    nc -ll -p $PORT_RELAY -e nc 10.77.2.2 $PORT_F > $T/relay.log 2>&1 &
    cat > $T/slow.ini <<EOF
[General]
AutoFind=0
AutoRefreshLookupPeriod=5
[Settings]
ManualHubs=10.77.1.2:$PORT_E,127.0.0.1:$PORT_RELAY
EOF
    /usr/local/bin/tazclient -c $T/slow.ini -l $T/slow.log > $T/slow.out 2>&1 &
    CLIENT=$!
    slow_ready() { grep -q "IPC available at" $T/slow.log 2>/dev/null; }
    wait_until 30 slow_ready || { slow_fail "the client did not open its command pipe in 30 s"; return; }
    for p in $PORT_E $PORT_RELAY; do
        wait_until 120 has_address $p || { slow_fail "the hub on port $p lists no device in 120 s"; return; }
    done
    ATTACH_WAIT=120 APPEAR_WAIT=300
    use_and_wait "$sr" $PORT_RELAY disks || { fail "$sc" "not run"; return; }
    relayed=$NEW
    use_and_wait "$sc" $PORT_E disks || { fail "$sr" "not run"; return; }
    crowded=$NEW
    ATTACH_WAIT= APPEAR_WAIT=
    for d in $relayed $crowded; do
        wait_until 10 file_exists /dev/$d || { slow_fail "/dev/$d did not appear"; return; }
    done
    /usr/bin/dd if=/dev/urandom of=$T/pattern256 bs=64K count=4 2>/dev/null
    want256=$(/usr/bin/sha256sum < $T/pattern256 | cut -d' ' -f1)
    slow_transfer $relayed relay
    slow_transfer $crowded crowded
    both_done() { [ -f $T/slow-relay.rc ] && [ -f $T/slow-crowded.rc ]; }
    wait_until 400 both_done || { slow_fail "the transfers did not end in 400 s"; return; }
    slow_check "$sr" relay "127.0.0.1:$PORT_RELAY"
    slow_check "$sc" crowded "10.77.1.2:$PORT_E"
    tz EXIT > /dev/null
    wait_until 30 gone $CLIENT || say "the client still runs 30 s after EXIT"
}
step_slow_links

# ---- 8: dead links with the keep-alive's defaults
# One client and one hub (a RAM disk) in the hubs' namespace over a veth pair with
# netem on both ends. Each case kills the link while a dd runs on the disk: the
# client must drop the hub within PingTimeout + PingInterval + 2 s (15 s), the dd
# fail and the port be freed; once the link is back and the client has found the
# hub again, the disk must work. The cases: 8a the link cut both ways during a
# read; 8b the hub's sending lost during a read; 8c the client's sending lost (the
# path takes nothing) during a write; 8d the hub stopped (SIGSTOP) during a read;
# 8e the hub no longer answering Pings (SIGUSR1) while it streams a read.
PORT_G=17608
DEAD_LIMIT=15
DEAD_HUB=10.77.3.2:$PORT_G
uptime_cs() { awk '{ printf "%d\n", $1 * 100 }' /proc/uptime; }
seconds_since() { echo "$(($(uptime_cs) - $1))" | awk '{ printf "%.1f", $1 / 100 }'; }
dead_drop_lines() {
    grep -E "Server ping timeout|Hub $DEAD_HUB has (not answered the pings|taken nothing)" $T/dead.log
}
netem_loss() { # command prefix, device, loss percent
    $1 $TC qdisc change dev $2 root netem delay 20ms loss "$3%"
}
# Reads or writes the disk with O_DIRECT again and again until a dd fails; the
# status in $T/dead-$3.rc.
dd_loop() { # disk, read|write, case
    (
        rc=0 n=0
        while [ $rc -eq 0 ] && [ $n -lt 500 ]; do
            if [ "$2" = read ]; then
                /usr/bin/dd if=/dev/$1 of=/dev/null bs=64K iflag=direct 2>$T/dead-$3.err
            else
                /usr/bin/dd if=/dev/zero of=/dev/$1 bs=64K count=64 oflag=direct 2>$T/dead-$3.err
            fi
            rc=$? n=$((n + 1))
        done
        echo $rc > $T/dead-$3.rc
    ) &
}
dead_case() { # case, name, read|write, cut command, restore command
    s="8$1 $2"
    wait_until 60 has_address $PORT_G || { fail "$s" "the hub lists no device"; return; }
    use_and_wait "$s" $PORT_G disks || return
    d=$NEW
    wait_until 10 file_exists /dev/$d || { fail "$s" "/dev/$d did not appear"; return; }
    rm -f $T/dead-$1.rc
    dd_loop $d $3 $1
    sleep 2
    [ ! -f $T/dead-$1.rc ] || { fail "$s" "the dd ended before the cut: $(tail -n 1 $T/dead-$1.err)"; return; }
    drops=$(dead_drop_lines | wc -l)
    cut_at=$(uptime_cs)
    eval "$4" || { eval "$5"; fail "$s" "the cut failed: $4"; return; }
    dropped() { [ "$(dead_drop_lines | wc -l)" -gt "$drops" ]; }
    wait_until 40 dropped || { eval "$5"; fail "$s" "the hub is not dropped 40 s after the cut"; return; }
    took=$(seconds_since $cut_at)
    say "$s: dropped $took s after the cut: $(dead_drop_lines | tail -n 1 | grep -oE '(Server ping|Hub ).*')"
    freed=1 ddfailed=1
    wait_until 20 attached_is 0 || freed=0
    { wait_until 30 file_exists $T/dead-$1.rc && [ "$(cat $T/dead-$1.rc)" -ne 0 ]; } || ddfailed=0
    say "$s: the dd: $(tail -n 1 $T/dead-$1.err)"
    back_at=$(uptime_cs)
    eval "$5"
    [ $freed -eq 1 ] || { fail "$s" "the port is still attached 20 s after the drop"; return; }
    [ $ddfailed -eq 1 ] || { fail "$s" "the dd did not fail"; return; }
    # The client finds the hub again at a refresh; a USE sent before that is lost.
    before=$(disks)
    reused() {
        [ $(($(uptime_cs) - back_at)) -lt 6000 ] || return 0
        has_address $PORT_G && tz "USE,$(address_of $PORT_G)" > /dev/null && wait_until 5 attached_is 1
    }
    wait_until 60 reused && attached_is 1 ||
        { fail "$s" "the disk is not attached again 60 s after the link came back"; return; }
    wait_until 60 has_new "$before" disks || { fail "$s" "no new disk after the link came back"; return; }
    d=$(new_name "$before" "$(disks)")
    wait_until 10 file_exists /dev/$d || { fail "$s" "/dev/$d did not appear after the link came back"; return; }
    { /usr/bin/dd if=$T/pattern16 of=/dev/$d bs=4K oflag=direct conv=fsync 2>$T/dead-$1.err &&
        /usr/bin/dd if=/dev/$d of=$T/dead-back bs=4K count=4 iflag=direct 2>$T/dead-$1.err; } ||
        { fail "$s" "the disk fails after the link came back: $(tail -n 1 $T/dead-$1.err)"; return; }
    /usr/bin/cmp -s $T/pattern16 $T/dead-back ||
        { fail "$s" "the disk reads back other data after the link came back"; return; }
    say "$s: used again $(seconds_since $back_at) s after the link came back"
    tz "STOP USING,$(address_of $PORT_G)" > /dev/null
    wait_until 20 attached_is 0 || { fail "$s" "STOP USING left the port attached"; return; }
    DEAD_TIMES="$DEAD_TIMES 8$1 $took s;"
    awk -v t="$took" -v l=$DEAD_LIMIT 'BEGIN { exit !(t <= l) }' ||
        { fail "$s" "dropped $took s after the cut, more than $DEAD_LIMIT s"; return; }
    pass "$s"
}

step_dead_links() {
    dead_fail() {
        for n in "8a cut-both" "8b hub-not-sending" "8c hub-not-reading" "8d hub-stopped" "8e pings-unanswered"; do
            fail "$n" "$1"
        done
    }
    dead_start=$(uptime_cs)
    for m in veth sch_netem; do
        modprobe $m || say "modprobe $m failed"
    done
    $IP netns exec hubs true 2>/dev/null || { $IP netns add hubs && $IP netns exec hubs $IP link set lo up; } ||
        { dead_fail "no network namespace for the hub"; return; }
    # The kernel's default send buffers (step 7 made them 1 MiB).
    echo "4096 16384 4194304" > /proc/sys/net/ipv4/tcp_wmem
    { $IP link add vc3 type veth peer name vh3 && $IP link set vh3 netns hubs &&
        $IP addr add 10.77.3.1/24 dev vc3 && $IP link set vc3 up &&
        $IP netns exec hubs $IP addr add 10.77.3.2/24 dev vh3 && $IP netns exec hubs $IP link set vh3 up &&
        $TC qdisc add dev vc3 root netem delay 20ms &&
        $IP netns exec hubs $TC qdisc add dev vh3 root netem delay 20ms; } ||
        { dead_fail "the link could not be set up"; return; }
    # ip netns exec becomes the hub: its pid is the hub's.
    $IP netns exec hubs /usr/local/bin/fakehub --no-stdin --address 10.77.3.2 --port $PORT_G --name hubG \
        --host hubG.vm --identity 0f4a6b10-5c2e-4d7a-9b3e-000000000010 --disk 4 > $T/hub-G.log 2>&1 &
    HUB_G=$!
    printf '[General]\nAutoFind=0\nAutoRefreshLookupPeriod=2\n[Settings]\nManualHubs=%s\n' $DEAD_HUB > $T/dead.ini
    /usr/local/bin/tazclient -c $T/dead.ini -l $T/dead.log > $T/dead.out 2>&1 &
    CLIENT=$!
    dead_ready() { grep -q "IPC available at" $T/dead.log 2>/dev/null; }
    wait_until 30 dead_ready || { dead_fail "the client did not open its command pipe in 30 s"; return; }
    head -c 16384 $T/pattern > $T/pattern16
    DEAD_TIMES=
    here="netem_loss '' vc3" there="netem_loss '$IP netns exec hubs' vh3"
    dead_case a cut-both read "$here 100 && $there 100" "$here 0; $there 0"
    dead_case b hub-not-sending read "$there 100" "$there 0"
    dead_case c hub-not-reading write "$here 100" "$here 0"
    dead_case d hub-stopped read "kill -STOP $HUB_G" "kill -CONT $HUB_G"
    dead_case e pings-unanswered read "kill -USR1 $HUB_G" "kill -USR2 $HUB_G"
    say "dead links dropped after:$DEAD_TIMES step 8 took $(seconds_since $dead_start) s"
    tz EXIT > /dev/null
    wait_until 30 gone $CLIENT || say "the client still runs 30 s after EXIT"
    kill $HUB_G
}
step_dead_links

echo "---- kernel lines of vhci_hcd and usbip"
since_mark start | grep -iE 'vhci|usbip'
[ $failed -eq 0 ] || diagnostics
exit $failed
