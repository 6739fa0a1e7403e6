#pragma once

// The port tables of vhci_hcd's status files, read by the column names of
// their header line. Pure: no I/O.
//
// Since Linux 4.13 (one file per controller: status, status.1, ... all in
// vhci_hcd.0; the port numbers count across the controllers, and the attach
// and detach files take them):
//   hub port sta spd dev      sockfd local_busid
//   hs  0000 004 000 00000000 000000 0-0
//   ss  0015 004 000 00000000 000000 0-0
// (4.13 and 4.14 name the fifth column "socket" and print a kernel pointer.)
// Before (one file, in vhci_hcd or vhci_hcd.0):
//   prt sta spd bus dev socket           local_busid
//   000 004 000 000 000 0000000000000000 0-0
//   001 006 002 00010002 ffff88003c0a4d40 1-1
// where a used port prints bus and dev as one field.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace VhciStatus {

// The port states the kernel prints in the "sta" column. Only a used port's
// row shows its device (spd, dev, sockfd, local_busid); an attached device
// that has no address yet (5) or has failed (7) shows zeros.
constexpr uint32_t statusFree = 4;        // VDEV_ST_NULL
constexpr uint32_t statusNotAssigned = 5; // VDEV_ST_NOTASSIGNED
constexpr uint32_t statusUsed = 6;        // VDEV_ST_USED

// The root hub a port belongs to: in the old layout every port takes every speed.
enum class Hub : uint8_t { Any, High, Super };

struct Port {
    uint32_t port = 0; // the number the attach and detach files take
    Hub hub = Hub::Any;
    uint32_t status = 0;
    uint32_t speed = 0;
    uint32_t devid = 0;
    // Only a "sockfd" column holds a number: the descriptor in the attaching
    // process. A "socket" column is a kernel pointer and is not read.
    bool hasSockfd = false;
    uint32_t sockfd = 0;
    std::string localBusid;
};

struct Table {
    bool headerFound = false; // a header naming at least the port and status columns
    std::vector<Port> ports;  // the rows read, in file order
    size_t skippedRows = 0;   // rows that could not be read (wrong field count, bad number, cut off)
};

// Reads one status text. A last line without its line end is a cut-off read
// and is skipped. Text before a header, or without one, gives no ports.
Table parse(const std::string& text);

// The rows of several texts, in order.
std::vector<Port> parseAll(const std::vector<std::string>& texts);

// The first free port in file order that a low-, full- or high-speed device
// may take (an hs port, or any port of the old layout), or -1.
long firstFreePort(const std::vector<Port>& ports);

// The row of the port, or null.
const Port* findPort(const std::vector<Port>& ports, uint32_t port);

// True when the port's row shows the device attached with this device id and,
// where the kernel reports it, this socket number; or when the port is taken
// by a device whose row shows nothing (not yet addressed, or failed).
bool holdsDevice(const std::vector<Port>& ports, uint32_t port, uint32_t devid, uint32_t sockfd);

} // namespace VhciStatus
