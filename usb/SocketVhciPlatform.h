#pragma once

#include "usb/VhciPlatform.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A controller that stands in for vhci_hcd behind a local stream socket (a
// file system path): for machines without the kernel module, such as test
// rigs. Each operation is one connection with one request and one answer; an
// attach passes the socket named in its line along (SCM_RIGHTS), and the
// answer comes only once the controller holds its own reference to it, as
// with the kernel's attach file. Every wait is bounded.
//
// Wire format, both ways: a 4-byte big-endian body length, then the body.
//   request body: [0] kind (1 status, 2 attach, 3 detach), [1..] the line
//   answer body:  [0] outcome (0 done, 1 open failed, 2 I/O failed),
//                 [1] 4-byte big-endian error number, [5..] the status texts,
//                 each as a 4-byte big-endian length and its bytes
//
// Stateless apart from its settings; any thread.
class SocketVhciPlatform : public VhciPlatform {
public:
    // The environment variable that, when set, names the controller's socket.
    static constexpr const char* environmentName = "TAZ_VHCI_SOCKET";

    enum class Request : uint8_t { Status = 1, Attach = 2, Detach = 3 };

    static constexpr size_t lengthBytes = 4;
    static constexpr size_t answerFixedBytes = 5;
    // Largest body either side accepts.
    static constexpr uint32_t maxBody = 64u * 1024u;

    explicit SocketVhciPlatform(const std::string& socketPath,
                                std::chrono::milliseconds limit = std::chrono::seconds(5));

    Io readStatus(std::vector<std::string>* texts) override;
    // The socket is the second number of the line; it is passed along with it.
    Io writeAttach(const std::string& line) override;
    Io writeDetach(const std::string& line) override;
    // The stand-in has no system log or usbfs of its own: nothing is done.
    void setDebugLevel(bool debugOn, const wxString& marker) override;

    // ---- the wire format, pure ----
    struct Answer {
        Io io;
        std::string text;
    };
    static std::vector<uint8_t> encodeRequest(Request kind, const std::string& line);
    static std::vector<uint8_t> encodeAnswer(const Answer& answer);
    // The body length that a 4-byte length field announces, or -1 when it is
    // over maxBody (or the field is short).
    static long bodyLength(const uint8_t* bytes, size_t size);
    // Each reads exactly one body (without its length field); false when it is
    // malformed: empty, an unknown kind or outcome, or shorter than its fixed part.
    static bool decodeRequest(const uint8_t* body, size_t size, Request* kind, std::string* line);
    static bool decodeAnswer(const uint8_t* body, size_t size, Answer* answer);
    // The status texts as one answer text, and back; false when the lengths
    // do not add up to the text exactly.
    static std::string encodeStatusTexts(const std::vector<std::string>& texts);
    static bool decodeStatusTexts(const std::string& text, std::vector<std::string>* texts);
    // The socket number in an attach line ("port socket devid speed"), or -1.
    static int attachSocket(const std::string& line);

private:
    Io exchange(Request kind, const std::string& line, int passedFd, std::string* text);

    const std::string socketPath;
    const std::chrono::milliseconds limit;
};
