#include "core/Configuration.h"

#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <shared_mutex>

namespace {
// exit() destroys static objects (wxWidgets' among them) while other threads
// still run, so no flusher writes once it has begun; a write under way is
// waited for. Made with the first flusher, after wxWidgets' own statics, so
// that its exit handler runs before they go; never destroyed.
struct ExitGate {
    std::shared_mutex mutex;
    bool ending = false;
};

ExitGate& exitGate()
{
    static ExitGate* const gate = [] {
        auto* made = new ExitGate;
        std::atexit([] {
            std::unique_lock<std::shared_mutex> lock(exitGate().mutex);
            exitGate().ending = true;
        });
        return made;
    }();
    return *gate;
}

// The decimal number that the whole text is (blanks around it allowed).
bool wholeNumber(const wxString& text, long* value)
{
    const wxString stripped = text.Strip(wxString::both);
    const wxScopedCharBuffer bytes = stripped.utf8_str();
    if (bytes.length() == 0)
        return false;
    char* end = nullptr;
    errno = 0;
    *value = std::strtol(bytes.data(), &end, 10);
    return errno == 0 && end == bytes.data() + bytes.length();
}
} // namespace

Configuration::Configuration(std::unique_ptr<wxFileConfig> config) : Configuration(std::move(config), FlushDelays())
{
}

Configuration::Configuration(std::unique_ptr<wxFileConfig> config, FlushDelays delays)
    : config_(std::move(config)), delays_(delays)
{
    // A value is text, never a template: "$name" reads back as written.
    config_->SetExpandEnvVars(false);
    config_->SetRecordDefaults(true);
    // The settings are root's: a new file is its owner's alone (wxFileConfig sets
    // this mask only while it creates the file; an existing file keeps its mode).
    config_->SetUmask(0077);
}

Configuration::~Configuration()
{
    {
        std::lock_guard<std::mutex> guard(flushMutex_);
        stopping_ = true;
    }
    flushWake_.notify_all();
    if (flusher_.joinable())
        flusher_.join();
}

bool Configuration::readBool(const wxString& key, bool defaultValue)
{
    std::lock_guard<std::mutex> guard(lock_);
    return config_->ReadBool(key, defaultValue);
}

long Configuration::readNumber(const NumericKey& key)
{
    std::lock_guard<std::mutex> guard(lock_);
    wxString text;
    if (!config_->Read(key.path, &text)) {
        if (config_->IsRecordingDefaults())
            config_->Write(key.path, key.defaultValue);
        return key.defaultValue;
    }
    long value = 0;
    if (wholeNumber(text, &value) && value >= key.min && value <= key.max)
        return value;
    // The text stays in the file as it is; only its use is refused.
    if (reported_.insert(wxString(key.path) + "=" + text).second)
        wxLogWarning("Configuration value %s=%s is not a whole number from %ld to %ld; using %ld", key.path, text,
                     key.min, key.max, key.defaultValue);
    return key.defaultValue;
}

wxString Configuration::readString(const wxString& key, const wxString& defaultValue)
{
    std::lock_guard<std::mutex> guard(lock_);
    return config_->Read(key, defaultValue);
}

bool Configuration::readString(const wxString& key, wxString* value)
{
    std::lock_guard<std::mutex> guard(lock_);
    return config_->Read(key, value);
}

bool Configuration::hasEntry(const wxString& key)
{
    std::lock_guard<std::mutex> guard(lock_);
    return config_->HasEntry(key);
}

void Configuration::write(const wxString& key, bool value)
{
    std::lock_guard<std::mutex> guard(lock_);
    config_->Write(key, value);
    config_->Flush(false);
}

void Configuration::write(const wxString& key, long value)
{
    std::lock_guard<std::mutex> guard(lock_);
    config_->Write(key, value);
    config_->Flush(false);
}

void Configuration::write(const wxString& key, const wxString& value)
{
    std::lock_guard<std::mutex> guard(lock_);
    config_->Write(key, value);
    config_->Flush(false);
}

void Configuration::flush()
{
    std::lock_guard<std::mutex> guard(lock_);
    {
        std::lock_guard<std::mutex> pending(flushMutex_);
        pending_ = false;
    }
    config_->Flush(false);
}

void Configuration::withLock(const std::function<void(wxFileConfig&)>& access)
{
    std::lock_guard<std::mutex> guard(lock_);
    access(*config_);
}

bool Configuration::changeSoon(const std::function<bool(wxFileConfig&)>& change)
{
    std::lock_guard<std::mutex> guard(lock_);
    const bool changed = change(*config_);
    if (changed)
        scheduleFlush();
    return changed;
}

bool Configuration::flushPending()
{
    std::lock_guard<std::mutex> guard(flushMutex_);
    return pending_;
}

void Configuration::scheduleFlush()
{
    std::lock_guard<std::mutex> guard(flushMutex_);
    if (stopping_)
        return;
    lastChange_ = Clock::now();
    if (!pending_) {
        pending_ = true;
        firstChange_ = lastChange_;
        if (!flusher_.joinable()) {
            exitGate();
            flusher_ = std::thread([this] { flusherRoutine(); });
        }
        flushWake_.notify_all();
    }
}

void Configuration::flusherRoutine()
{
    std::unique_lock<std::mutex> wait(flushMutex_);
    for (;;) {
        flushWake_.wait(wait, [this] { return pending_ || stopping_; });
        if (stopping_)
            return;
        const Clock::time_point due = std::min(lastChange_ + delays_.quiet, firstChange_ + delays_.longest);
        if (Clock::now() < due) {
            flushWake_.wait_until(wait, due);
            continue;
        }
        wait.unlock();
        {
            std::shared_lock<std::shared_mutex> running(exitGate().mutex);
            // Changes are scheduled under lock_, so none comes between taking
            // the pending mark and the write.
            std::lock_guard<std::mutex> guard(lock_);
            bool write = false;
            {
                std::lock_guard<std::mutex> pending(flushMutex_);
                write = pending_ && !stopping_ && !exitGate().ending;
                pending_ = false;
            }
            if (write)
                config_->Flush(false);
        }
        wait.lock();
    }
}
