#include "hub/RepeatedFailureLog.h"

#include <algorithm>

RepeatedFailureLog::RepeatedFailureLog(std::size_t capacity, std::chrono::seconds period, Clock clock)
    : capacity_(std::max<std::size_t>(1, capacity)), period_(period), clock_(std::move(clock))
{
}

wxString RepeatedFailureLog::connectKey(const wxString& host, int port)
{
    return wxString::Format("connect %s:%d", host.Lower(), port);
}

wxString RepeatedFailureLog::slotKey(const wxString& host, int port)
{
    return wxString::Format("slot %s:%d", host.Lower(), port);
}

wxString RepeatedFailureLog::placeKey(const wxString& host, int port)
{
    return wxString::Format("place %s:%d", host.Lower(), port);
}

wxString RepeatedFailureLog::reverseKey(const wxString& host)
{
    return wxString::Format("reverse %s", host.Lower());
}

std::chrono::steady_clock::time_point RepeatedFailureLog::now() const
{
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

wxString RepeatedFailureLog::summary(const Entry& entry, std::chrono::steady_clock::time_point at,
                                     const wxString& outcome) const
{
    const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(at - entry.since).count());
    const char* times = entry.repeats == 1 ? "time" : "times";
    if (outcome.empty())
        return wxString::Format("%s (failed %lu more %s in %ld s)", entry.text, entry.repeats, times, seconds);
    return wxString::Format("%s (failed %lu more %s in %ld s, %s)", entry.text, entry.repeats, times, seconds,
                            outcome);
}

std::vector<wxString> RepeatedFailureLog::failed(const wxString& key, const wxString& text, Repeat repeat)
{
    std::vector<wxString> lines;
    const std::string name = key.utf8_string();
    const auto at = now();
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = byKey_.find(name);
    if (found != byKey_.end()) {
        Entry& entry = *found->second;
        entries_.splice(entries_.begin(), entries_, found->second);
        if (repeat == Repeat::SameKey || entry.text == text) {
            ++entry.repeats;
            if (at - entry.since >= period_) {
                lines.push_back(summary(entry, at, wxString()));
                entry.repeats = 0;
                entry.since = at;
            }
            return lines;
        }
        // Another failure of the same hub: what the old one still counts, then the new one whole.
        if (entry.repeats != 0)
            lines.push_back(summary(entry, at, wxString()));
        entry.text = text;
        entry.repeats = 0;
        entry.since = at;
        lines.push_back(text);
        return lines;
    }
    if (entries_.size() >= capacity_) {
        byKey_.erase(entries_.back().key);
        entries_.pop_back();
    }
    entries_.push_front(Entry{name, text, 0, at});
    byKey_.emplace(name, entries_.begin());
    lines.push_back(text);
    return lines;
}

std::vector<wxString> RepeatedFailureLog::ended(const wxString& key, const wxString& outcome)
{
    std::vector<wxString> lines;
    const auto at = now();
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = byKey_.find(key.utf8_string());
    if (found == byKey_.end())
        return lines;
    if (found->second->repeats != 0)
        lines.push_back(summary(*found->second, at, outcome));
    entries_.erase(found->second);
    byKey_.erase(found);
    return lines;
}

bool RepeatedFailureLog::failing(const wxString& key) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return byKey_.count(key.utf8_string()) != 0;
}

RepeatedFailureLog& RepeatedFailureLog::process()
{
    // Never destroyed: a thread may meet a failure while the process ends.
    static RepeatedFailureLog* const failures = new RepeatedFailureLog(64);
    return *failures;
}

std::size_t RepeatedFailureLog::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}
