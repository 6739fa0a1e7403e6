#include "core/Configuration.h"

#include <wx/log.h>

#include <cerrno>
#include <cstdlib>

namespace {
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

Configuration::Configuration(std::unique_ptr<wxFileConfig> config) : config_(std::move(config))
{
    // A value is text, never a template: "$name" reads back as written.
    config_->SetExpandEnvVars(false);
    config_->SetRecordDefaults(true);
}

Configuration::~Configuration() = default;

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
    config_->Flush(false);
}

void Configuration::withLock(const std::function<void(wxFileConfig&)>& access)
{
    std::lock_guard<std::mutex> guard(lock_);
    access(*config_);
}
