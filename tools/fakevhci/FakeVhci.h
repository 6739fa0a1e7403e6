#pragma once

// A fake of the kernel's USB/IP virtual host controller, in-process. As the
// bridge's controller seam it shows status texts in the kernel's layout,
// takes over (duplicates) the socket named in each attach line and frees the
// port on detach, with the kernel's checks and error numbers. As the kernel it
// sends USBIP_CMD_SUBMIT and USBIP_CMD_UNLINK on an attached port's socket and
// reads the replies. Its encoder and decoder are its own, so that a misreading
// of the protocol cannot hide on both sides.
//
// Layouts (see wire/VhciStatus.h for the texts):
// - current (Linux 4.13 and later), the default: controllers vhci_hcd.0 ...
//   vhci_hcd.N-1, each with an hs and an ss root hub of portsPerHub ports.
//   Port numbers count across the controllers: controller c's hs ports are
//   c*2n .. c*2n+n-1, its ss ports the n after them. One status text per
//   controller, all files in vhci_hcd.0. As in the kernel, an attach picks the
//   hub by the speed (super speed: ss) and the port within it by port % n, so
//   an ss number written for a high-speed device lands on an hs port.
// - old (before 4.13): one controller vhci_hcd, ports 0 .. n-1 for any speed,
//   one status text whose used rows print bus and dev as one field and a
//   kernel pointer for the socket.
// As in the kernel, each root hub numbers its requests (seqnums) on its own.
// Attached ports show state 6 (addressed) at once; the kernel's detach returns
// before the port is free, the fake's after. The fake takes only the lines the
// bridge writes (four numbers; a detach number without a line end), where the
// kernel also takes more. Error numbers are the kernel's (6.1): EBUSY for a
// port in use, EINVAL for everything else.
//
// It plays the kernel strictly and records as an error (takeErrors) what the
// kernel would take as one: a reply for a seqnum it never sent or has no
// request for any more, a second reply, a RET_SUBMIT after the RET_UNLINK that
// gave its request back, a RET_UNLINK of status 0 while its request waits,
// isochronous packets that do not add up, more data than the request asked
// for, and bytes that are no reply (one reply cut into by another). On detach
// it reads the replies still waiting on the socket and, as the kernel does,
// gives back every request of the port left unanswered (takeGivenBack).
//
// Locking: `mutex` guards the ports, the recorded lines and the failures. The
// kernel-side calls read and write a port's socket outside it, holding a share
// of the socket for the call: a detach meanwhile shuts the socket down (the call
// fails) and the last share closes it, so no call meets a closed or reused
// descriptor.

#include "usb/VhciPlatform.h"

#include <array>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class FakeVhci : public VhciPlatform {
public:
    static constexpr uint32_t statusFree = 4;
    static constexpr uint32_t statusNotAssigned = 5;
    static constexpr uint32_t statusUsed = 6;
    static constexpr uint32_t speedSuper = 5; // USB_SPEED_SUPER

    struct Layout {
        bool current = true;
        unsigned controllers = 2;
        unsigned portsPerHub = 4; // current: per hub (hs and ss alike); old: in all

        static Layout modern(unsigned controllers = 2, unsigned portsPerHub = 4)
        {
            return Layout{true, controllers, portsPerHub};
        }
        static Layout old(unsigned ports = 8) { return Layout{false, 1, ports}; }
    };

    explicit FakeVhci(Layout layout = Layout::modern());
    ~FakeVhci() override;

    FakeVhci(const FakeVhci&) = delete;
    FakeVhci& operator=(const FakeVhci&) = delete;

    // ---- the seam ----
    Io readStatus(std::vector<std::string>* texts) override;
    Io writeAttach(const std::string& line) override;
    Io writeDetach(const std::string& line) override;
    void setDebugLevel(bool debugOn, const wxString& marker) override;
    // An attach whose socket is `socket` in this process, while the line names
    // it by the attaching process's number (which the status shows).
    Io writeAttachWithSocket(const std::string& line, int socket);

    // ---- the layout ----
    const Layout& layout() const { return shape; }
    unsigned portCount() const { return static_cast<unsigned>(ports.size()); }
    // The global number of controller's i-th hs port (old layout: port i).
    unsigned hsPort(unsigned controller, unsigned i) const;
    // The global number of controller's i-th ss port (current layout only).
    unsigned ssPort(unsigned controller, unsigned i) const;
    bool isSuperSpeedPort(unsigned port) const;
    // Lays the controller's sysfs files out under root as the kernel does:
    // vhci_hcd.0 with attach, detach, nports and the status files, and empty
    // vhci_hcd.1 ... (current), or vhci_hcd with attach, detach and status (old).
    // attach and detach are empty files there. False when a write failed.
    bool writeSysfsTree(const std::string& root);

    // ---- what a test sets up and reads back ----
    enum class Operation { Status, Attach, Detach };
    // The next call of that operation fails so, without any effect.
    void failNext(Operation operation, Io::Outcome outcome, int error);
    // Replaces the status texts with this one (nullptr: back to the ports' own).
    void setStatusOverride(const char* text);
    void setStatusOverride(const std::vector<std::string>& texts);
    // Puts an attached port in another state, such as 5 (attached, no address
    // yet), whose row shows no device.
    void setPortState(unsigned port, uint32_t status);
    // Marks a port used without a socket, as another program's device.
    void occupyPort(unsigned port, uint32_t devid = 0x10002, uint32_t sockfd = 3);
    std::vector<std::string> statusTexts();
    std::vector<std::string> attachLines();
    std::vector<std::string> detachLines();
    std::vector<std::pair<bool, std::string>> debugCalls();
    bool portUsed(unsigned port);
    uint32_t portDevid(unsigned port);
    uint32_t portSpeed(unsigned port);
    // The socket number the status shows for the port.
    uint32_t portSockfd(unsigned port);
    // The used ports, ascending.
    std::vector<unsigned> usedPorts();
    // Lets the port go as the kernel does on its own (a broken connection):
    // its end of the socket is shut down and closed, the port is free.
    void dropPort(unsigned port);
    // Waits until the port is attached (true) or the time runs out.
    bool waitUntilAttached(unsigned port, std::chrono::milliseconds limit = std::chrono::seconds(5));
    bool waitUntilDetached(unsigned port, std::chrono::milliseconds limit = std::chrono::seconds(5));

    // ---- the kernel's side of an attached port ----
    struct IsoPacket {
        uint32_t offset = 0;
        uint32_t length = 0;
        uint32_t actualLength = 0;
        int32_t status = 0;
    };
    struct Submit {
        uint32_t seqnum = 0;
        uint32_t devid = 0;
        uint32_t direction = 0;
        uint32_t ep = 0;
        uint32_t transferFlags = 0;
        int32_t transferBufferLength = 0;
        int32_t startFrame = 0;
        int32_t numberOfPackets = 0;
        int32_t interval = 0;
        std::array<uint8_t, 8> setup{};
        std::vector<uint8_t> outData;
        std::vector<IsoPacket> isoPackets;
    };
    struct Reply {
        uint32_t command = 0;
        uint32_t seqnum = 0;
        uint32_t devid = 0;
        uint32_t direction = 0;
        uint32_t ep = 0;
        int32_t status = 0;
        int32_t actualLength = 0;
        int32_t startFrame = 0;
        int32_t numberOfPackets = 0;
        int32_t errorCount = 0;
        std::vector<uint8_t> data;
        std::vector<IsoPacket> isoPackets;
    };
    // The wire bytes of a command, built here.
    static std::vector<uint8_t> encodeSubmit(const Submit& submit);
    static std::vector<uint8_t> encodeUnlink(uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t ep,
                                             uint32_t unlinkSeqnum);

    bool sendSubmit(unsigned port, const Submit& submit);
    bool sendUnlink(unsigned port, uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t ep,
                    uint32_t unlinkSeqnum);
    bool sendRaw(unsigned port, const std::vector<uint8_t>& bytes);
    // Reads one reply; the bytes after a RET_SUBMIT header are read as the
    // kernel would: IN data for an IN request, then its packet descriptors.
    bool readReply(unsigned port, Reply* reply, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // The errors recorded so far, taken out (the record is empty afterwards).
    std::vector<std::string> takeErrors();
    // Seqnums of the requests that a detach gave back unanswered, taken out.
    std::vector<uint32_t> takeGivenBack();
    // Requests sent on the port that have no answer yet.
    size_t unansweredCount(unsigned port);
    // True when nothing arrives on the port within the time.
    bool silentFor(unsigned port, std::chrono::milliseconds time);
    // Stops reading the port's connection (its receive side is shut down), so
    // the bridge's next reply on it fails while its requests still arrive.
    bool stopReading(unsigned port);
    // True when the bridge has closed its end of the port's connection.
    bool peerClosed(unsigned port, std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    // A socket the fake has taken over, closed when its last share goes.
    struct Socket {
        explicit Socket(int descriptor) : fd(descriptor) {}
        ~Socket();
        Socket(const Socket&) = delete;
        Socket& operator=(const Socket&) = delete;
        const int fd;
    };
    struct Port {
        uint32_t status = statusFree;
        std::shared_ptr<Socket> socket; // the controller's own reference
        uint32_t sockfd = 0;            // the number the attach line gave it
        uint32_t devid = 0;
        uint32_t speed = 0;
    };
    struct SentRequest {
        unsigned port = 0;
        uint32_t direction = 0;
        int32_t transferBufferLength = 0;
        int32_t numberOfPackets = 0;
        std::vector<IsoPacket> isoPackets;
        bool unlink = false;
        uint32_t unlinkSeqnum = 0;
    };
    std::shared_ptr<Socket> portSocket(unsigned port);
    std::vector<std::string> portTexts(); // under mutex
    std::string busid(unsigned port) const;
    void release(Port& port);
    bool readReplyFrom(unsigned port, int fd, Reply* reply, std::chrono::steady_clock::time_point end);
    // A request's key: its root hub and seqnum.
    uint64_t requestKey(unsigned port, uint32_t seqnum) const;
    void addError(const std::string& text);
    bool readExactly(int fd, uint8_t* bytes, size_t size, std::chrono::steady_clock::time_point end);
    bool takeFailure(Operation operation, Io* io);

    const Layout shape;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Port> ports; // by global port number
    std::vector<std::string> attaches;
    std::vector<std::string> detaches;
    std::vector<std::pair<bool, std::string>> debugs;
    std::map<Operation, Io> failures;
    bool statusOverridden = false;
    std::vector<std::string> statusOverride;
    std::map<uint64_t, SentRequest> sentRequests; // by requestKey, until answered
    std::vector<uint32_t> givenBack;              // seqnums, by a detach, unanswered
    std::map<uint64_t, bool> answered;            // by requestKey: true when given back by an unlink
    std::vector<std::string> protocolErrors;
};
