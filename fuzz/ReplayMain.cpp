// Runs a fuzz target over saved inputs, without libFuzzer: the trees that g++
// builds link each target with this main, and CTest replays the committed
// corpus and regression inputs through it.
//
//     hub_connection_fuzz fuzz/corpus/hub_connection fuzz/regressions/hub_connection
//
// The empty input runs first, as libFuzzer runs it first, then every file
// given and every regular file under every folder given, in name order. One
// line per folder (or file) says how many inputs ran. A failed check, a
// sanitizer report or a crash ends the process with the input named on stderr;
// a target's return value other than 0 or -1 (libFuzzer's two) fails the replay.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
// Present only in a sanitizer build: called when a sanitizer ends the process.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

namespace fs = std::filesystem;

// The input that runs now, for the line written when it ends the process.
char currentInput[4096] = "(empty input)";

void nameCurrentInput()
{
    const char head[] = "replay: failed on ";
    (void)!::write(STDERR_FILENO, head, sizeof head - 1);
    (void)!::write(STDERR_FILENO, currentInput, std::strlen(currentInput));
    (void)!::write(STDERR_FILENO, "\n", 1);
}

// Ends with the shell's status for the signal: the replay may run as PID 1 of
// its own namespace, where a signal raised again would not end it.
void onFatalSignal(int signal)
{
    nameCurrentInput();
    ::_exit(128 + signal);
}

// Names the input on the way out of any end a replay can take.
void watchForCrashes()
{
    if (__sanitizer_set_death_callback != nullptr) {
        // The sanitizers handle the faults themselves; abort() stays ours.
        __sanitizer_set_death_callback(nameCurrentInput);
        ::signal(SIGABRT, onFatalSignal);
        return;
    }
    for (const int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        ::signal(signal, onFatalSignal);
}

bool runOne(const std::string& name, const std::vector<uint8_t>& bytes)
{
    std::snprintf(currentInput, sizeof currentInput, "%s", name.c_str());
    // A heap copy of exactly the input's size, never null, as libFuzzer hands it over.
    const std::unique_ptr<uint8_t[]> input(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), input.get());
    const int result = LLVMFuzzerTestOneInput(input.get(), bytes.size());
    if (result != 0 && result != -1) {
        std::fprintf(stderr, "replay: %s: the target returned %d\n", name.c_str(), result);
        return false;
    }
    return true;
}

bool readFile(const fs::path& path, std::vector<uint8_t>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The regular files of a file or folder argument, in name order; false when
// it is neither or cannot be listed.
bool inputsOf(const fs::path& argument, std::vector<fs::path>& files)
{
    std::error_code error;
    if (fs::is_regular_file(argument, error)) {
        files.push_back(argument);
        return true;
    }
    if (!fs::is_directory(argument, error))
        return false;
    fs::recursive_directory_iterator it(argument, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file(error))
            files.push_back(it->path());
    }
    if (error)
        return false;
    std::sort(files.begin(), files.end());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    watchForCrashes();
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    if (!runOne("(empty input)", {}))
        return 1;
    std::printf("(empty input): 1 input\n");
    for (int i = 1; i < argc; ++i) {
        const fs::path argument(argv[i]);
        std::vector<fs::path> files;
        if (!inputsOf(argument, files)) {
            std::fprintf(stderr, "replay: %s: no such file or folder, or it cannot be read\n", argv[i]);
            return 1;
        }
        if (files.empty()) {
            std::fprintf(stderr, "replay: %s: no inputs\n", argv[i]);
            return 1;
        }
        for (const fs::path& file : files) {
            std::vector<uint8_t> bytes;
            if (!readFile(file, bytes)) {
                std::fprintf(stderr, "replay: %s: cannot be read\n", file.c_str());
                return 1;
            }
            if (!runOne(file.string(), bytes))
                return 1;
        }
        std::printf("%s: %zu input%s\n", argv[i], files.size(), files.size() == 1 ? "" : "s");
        std::fflush(stdout);
    }
    // What the targets do at exit (stopping threads, removing files) comes next.
    std::snprintf(currentInput, sizeof currentInput, "%s", "the end of the run");
    return 0;
}
