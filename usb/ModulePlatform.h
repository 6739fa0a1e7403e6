#pragma once

// What the kernel-module loader needs of the platform, as one small seam: the
// real one asks the system, tests put a double in its place.

#include <wx/string.h>

#include <chrono>
#include <cstddef>
#include <vector>

class ModulePlatform {
public:
    // A module file read whole into memory, or why it could not be.
    struct FileImage {
        enum class Outcome {
            Read,       // bytes holds the whole file
            OpenFailed, // error: the open's error number
            Empty,      // the file holds no bytes
            TooLarge,   // more than the bound asked for; size says how much
            NoMemory,   // no buffer of the size could be had
            ReadFailed, // size unknown or fewer bytes read; error says why
        };
        Outcome outcome = Outcome::OpenFailed;
        int error = 0;        // the system's error number of the failure, never 0 for a failure
        long long size = 0;   // the size found, when one was found
        std::vector<char> bytes;
    };

    // What runCommand returns when no exit status came.
    static constexpr int commandNotRun = -1;   // it could not be started (its program is not installed)
    static constexpr int commandTimedOut = -2; // it was still running at the limit, and was killed
    static constexpr int commandStopped = -3;  // a stop was asked meanwhile, and it was killed

    virtual ~ModulePlatform() = default;

    // True when the directory at the path exists.
    virtual bool directoryExists(const wxString& path) = 0;
    // True when anything (file, directory, link, device) exists at the path.
    virtual bool pathExists(const wxString& path) = 0;
    // Runs a command line (words split as a shell splits them, nothing
    // expanded) and waits for its end: its exit status, or one of the values
    // above. It is waited for at most limit, and only until stopFd (when not
    // negative) becomes readable; what is readable there is left unread.
    virtual int runCommand(const wxString& command, std::chrono::milliseconds limit, int stopFd) = 0;
    // Reads the file at the path whole; a file larger than maxBytes is not read.
    virtual FileImage readFile(const wxString& path, size_t maxBytes) = 0;
    // Hands a module image to the kernel with the parameter text. Returns the
    // call's result (0 accepted, -1 refused) and sets error to the error number.
    virtual long initModule(const std::vector<char>& image, const char* parameters, int& error) = 0;
    // The running kernel's release, as the platform record holds it.
    virtual wxString kernelRelease() = 0;
    // True on Android, as the platform record says.
    virtual bool isAndroid() = 0;
};
