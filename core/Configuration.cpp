#include "core/Configuration.h"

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

long Configuration::readLong(const wxString& key, long defaultValue)
{
    std::lock_guard<std::mutex> guard(lock_);
    return config_->ReadLong(key, defaultValue);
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
