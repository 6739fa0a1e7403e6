#pragma once

// The process-wide record of the platform. detectPlatform() fills it once on the
// main thread before wxEntry, when no other thread exists; afterwards it is
// read-only and needs no lock.

#include <cstdint>
#include <cstdio>

struct PlatformRecord {
    int32_t isAndroid;
    char requestPipePath[64];
    char replyPipePath[64];
    char kernelRelease[64];
    char machine[64];
};

// Where detection looks; production uses the real system paths.
struct PlatformSources {
    const char* procVersionPath = "/proc/version";
    const char* androidDataDir = "/data/data";
};

// Fills the process-wide record from the real system.
void detectPlatform();

// Fills the given record from the given sources; warnings go to the given stream.
void detectPlatform(PlatformRecord& record, const PlatformSources& sources, FILE* warnings);

// The process-wide record.
const PlatformRecord& platform();
