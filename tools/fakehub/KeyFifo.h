#pragma once

// Reads lines from a named pipe (made when missing) on its own thread and
// hands each complete line, with its newline, to a handler: the command-line
// hub types them on its keyboards. The pipe is held open for writing too, so
// that writers may come and go without an end of file.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace fakehub {

class KeyFifo {
public:
    using LineHandler = std::function<void(const std::string& line)>;

    KeyFifo(std::string path, LineHandler handler);
    ~KeyFifo();
    KeyFifo(const KeyFifo&) = delete;
    KeyFifo& operator=(const KeyFifo&) = delete;

    // Makes the pipe if needed, opens it and starts reading. False with a reason.
    bool start(std::string* error);
    // Ends the thread and closes the pipe (the pipe itself stays). Idempotent.
    void stop();

private:
    void run();

    const std::string m_path;
    const LineHandler m_handler;
    int m_fd = -1;
    int m_wakeFd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace fakehub
