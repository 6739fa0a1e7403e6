// The command pipe from the client's side: the input is written to the real
// request FIFO of a running PosixIPCServer, whose connection thread frames the
// line, decodes it and hands it to the command processor; the reply is read
// back from the reply FIFO. The request must arrive as exactly the first line
// of the input (up to its line feed, cut at a zero byte) decoded as UTF-8, or,
// when that line holds more than 31,999 bytes before its line feed, not at all
// but be refused with an error; the reply must be UTF-8 with a single
// terminating NUL.

#include "FuzzInput.h"
#include "app/CommandProcessor.h"
#include "app/Mirror.h"
#include "app/PosixIPCServer.h"
#include "core/Utf8Text.h"
#include "mirror_fixtures.h"
#include "support/TestBus.h"

#include <wx/init.h>
#include <wx/log.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// Present in the sanitizer builds only.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

namespace {

// wx keeps a record for each thread that it did not start, made at the
// thread's first log call (the configuration's writes make one) and never
// freed. The server thread is stopped at the end of the run, so its record is
// made here, in the request handler, where LeakSanitizer does not count it.
void keepThreadLogRecord()
{
    if (__lsan_disable == nullptr || __lsan_enable == nullptr) {
        (void)wxLog::IsEnabled();
        return;
    }
    __lsan_disable();
    (void)wxLog::IsEnabled();
    __lsan_enable();
}

// The fuzzer's own time-out alarm interrupts blocking calls: an interrupted
// call is tried again, so that a failed check always means a fault.
int openRetrying(const std::string& path, int flags)
{
    int fd;
    do
        fd = ::open(path.c_str(), flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Writes the input to the request pipe and reads the whole reply; an empty
// input only opens and closes the pipe, and gets no reply.
std::string exchange(const std::string& requestPath, const std::string& replyPath, const uint8_t* data,
                     size_t size)
{
    // A reader on the reply pipe before the request goes out, so that the
    // server's first attempt to open it for writing succeeds.
    const int reply = size != 0 ? openRetrying(replyPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    FUZZ_CHECK(size == 0 || reply >= 0);
    const int request = openRetrying(requestPath, O_WRONLY | O_CLOEXEC);
    FUZZ_CHECK(request >= 0);
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::write(request, data + sent, size - sent);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the server has taken its line and closed
        sent += static_cast<size_t>(n);
    }
    ::close(request);
    if (size == 0)
        return std::string(); // nothing to read: the server answers no empty stream

    std::string bytes;
    for (;;) {
        pollfd in{reply, POLLIN, 0};
        int ready;
        do
            ready = ::poll(&in, 1, 10000);
        while (ready < 0 && errno == EINTR);
        FUZZ_CHECK(ready > 0); // every request is answered
        char buffer[65536];
        const ssize_t n = ::read(reply, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            break;
        FUZZ_CHECK(errno == EAGAIN || errno == EINTR);
    }
    ::close(reply);
    return bytes;
}

struct World {
    World()
    {
        std::signal(SIGPIPE, SIG_IGN);
        wxLog::EnableLogging(false);
        char pattern[] = "/tmp/pipe_request_fuzz_XXXXXX";
        const char* made = mkdtemp(pattern);
        FUZZ_CHECK(made != nullptr);
        dir = made;
        requestPath = dir + "/request";
        replyPath = dir + "/reply";
        mirror.handleConnectionStateChange(mirrortest::hubEvent(3, ConnectionStateBound, "Office", "QNAP"));
        mirror.handleDeviceChange(mirrortest::deviceEvent(3, 114));
        server = std::make_unique<PosixIPCServer>(temp->config.get(), nullptr, false, wxString(requestPath),
                                                  wxString(replyPath), [this](const wxString& request) {
                                                      keepThreadLogRecord();
                                                      std::lock_guard<std::mutex> lock(mutex);
                                                      seen = request;
                                                      ++requests;
                                                      return processor.processRequest(request);
                                                  });
        FUZZ_CHECK(server->start());
        // The server thread logs first in the handler of this request, so
        // that its wx record is made where LeakSanitizer does not count it.
        const char first[] = "LIST\n";
        FUZZ_CHECK(!exchange(requestPath, replyPath, reinterpret_cast<const uint8_t*>(first), 5).empty());
    }
    // The server thread ends first, so that nothing waits on the pipes when
    // they go (stop removes them and the caller lock); then the folders go.
    void atExit()
    {
        server->stop();
        server.reset();
        FUZZ_CHECK(::rmdir(dir.c_str()) == 0);
        temp.reset();
    }

    wxInitializer init;
    TestBus bus;
    std::optional<mirrortest::TempConfig> temp{std::in_place};
    Mirror mirror;
    CommandProcessor processor{temp->config.get(), mirror, false, true, "tazclient"};
    std::string dir, requestPath, replyPath;
    std::unique_ptr<PosixIPCServer> server;
    std::mutex mutex;
    wxString seen;
    unsigned long requests = 0;
};

// The line that the server must take from the input; false when it is longer
// than a request can be (its line feed not counted), which is refused whole.
bool expectedLine(const uint8_t* data, size_t size, std::string* line)
{
    size_t used = size;
    if (const void* feed = std::memchr(data, '\n', size))
        used = static_cast<size_t>(static_cast<const uint8_t*>(feed) - data) + 1;
    const size_t text = used != 0 && data[used - 1] == '\n' ? used - 1 : used;
    if (text > PosixIPCServer::requestBufferSize - 1)
        return false;
    if (const void* nul = std::memchr(data, '\0', used))
        used = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data);
    line->assign(reinterpret_cast<const char*>(data), used);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World* const world = &worldOfRun<World>();
    if (size > 60000)
        return 0; // the pipe holds 64 KiB; the server reads at most 32,000 bytes
    unsigned long before;
    {
        std::lock_guard<std::mutex> lock(world->mutex);
        before = world->requests;
    }
    const std::string bytes = exchange(world->requestPath, world->replyPath, data, size);
    if (size == 0)
        return 0;
    world->bus.drain();

    std::string line;
    if (!expectedLine(data, size, &line)) {
        std::lock_guard<std::mutex> lock(world->mutex);
        FUZZ_CHECK(world->requests == before); // nothing of it is run
        FUZZ_CHECK(bytes.rfind("Error, request too long", 0) == 0);
    } else {
        std::lock_guard<std::mutex> lock(world->mutex);
        FUZZ_CHECK(world->requests == before + 1);
        FUZZ_CHECK(world->seen == decodeCutUtf8(line.data(), line.size(), TextEnd::Own));
        FUZZ_CHECK(encodesToUtf8(world->seen));
    }
    FUZZ_CHECK(!bytes.empty() && bytes.back() == '\0');
    FUZZ_CHECK(bytes.find('\0') == bytes.size() - 1);
    const wxString text = decodeCutUtf8(bytes.data(), bytes.size() - 1, TextEnd::Own);
    const wxScopedCharBuffer again = text.utf8_str();
    FUZZ_CHECK(std::string(again.data(), again.length()) == bytes.substr(0, bytes.size() - 1));
    return 0;
}
