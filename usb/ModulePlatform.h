#pragma once

// What the kernel-module loader needs of the platform, as one small seam: the
// real one asks the system, tests put a double in its place.

#include <wx/string.h>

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

    static constexpr int commandNotRun = -1;

    virtual ~ModulePlatform() = default;

    // True when the directory at the path exists.
    virtual bool directoryExists(const wxString& path) = 0;
    // True when anything (file, directory, link, device) exists at the path.
    virtual bool pathExists(const wxString& path) = 0;
    // Runs a command line and returns when it has ended: its exit status, or
    // commandNotRun when it could not be started (its program is not installed).
    virtual int runCommand(const wxString& command) = 0;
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
