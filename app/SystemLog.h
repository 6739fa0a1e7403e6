#pragma once

// The platform's system log, as one small seam: the real one calls openlog,
// syslog and system; tests put a recording double in its place.

#include <string>

class SystemLog {
public:
    virtual ~SystemLog() = default;
    virtual void open(const char* identity, int option, int facility) = 0;
    // Writes one record; the text is the record's content, never a format.
    virtual void write(int priority, const char* text) = 0;
    // Runs a shell command (the Android log tool); its result is not examined.
    virtual void runCommand(const std::string& command) = 0;
};
