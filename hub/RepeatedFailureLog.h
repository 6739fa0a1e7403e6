#pragma once

// Keeps the log of failures that repeat short. The first failure of one hub
// (of one kind: its connect and set-up, a full table, a wait for a place), or of one resource
// of the process (process()), is logged whole; the
// same failure again is only counted, and the count is logged in one line at
// most once per period, or when the failures end (the hub connects, gets a
// slot, is removed). A failure with another text is logged whole again,
// unless every failure under its key counts as the same (Repeat::SameKey: a
// hub that connected to the client is refused from another port each time).
//
// Bounded: at most `capacity` hubs are remembered; the one that failed least
// recently makes room for a new one (its count not yet logged is dropped).
//
// Threads: any (connect threads and the main thread). One lock, a leaf,
// guards the entries; the caller logs the lines it gets back.

#include <wx/string.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class RepeatedFailureLog {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::size_t defaultCapacity = 4096;
    static constexpr std::chrono::seconds defaultPeriod{600};

    explicit RepeatedFailureLog(std::size_t capacity = defaultCapacity, std::chrono::seconds period = defaultPeriod,
                                Clock clock = Clock());

    // The keys of one hub's failures: connecting (and setting up TLS),
    // finding no free slot, and waiting for a place among the connected hubs
    // (which is no failure of the hub). The host is compared without regard
    // to case.
    static wxString connectKey(const wxString& host, int port);
    static wxString slotKey(const wxString& host, int port);
    static wxString placeKey(const wxString& host, int port);
    // The refusals of a hub that connected to the client (no slot, no place):
    // by its address alone, since each of its connections has another port.
    static wxString reverseKey(const wxString& host);

    // Which failures under one key are repeats of the one logged whole.
    enum class Repeat {
        SameText, // those with its text
        SameKey,  // all of them (their texts differ in what names no new failure)
    };

    // A failure under key, with its text. Returns the lines to log: the text
    // itself, nothing, or the text with the count of its repeats.
    std::vector<wxString> failed(const wxString& key, const wxString& text, Repeat repeat = Repeat::SameText);
    // The failures under key have ended; `outcome` says how ("then connected").
    // Returns the count of repeats not yet logged, if there were any. The next
    // failure under key is logged whole.
    std::vector<wxString> ended(const wxString& key, const wxString& outcome);

    // Whether failures under key are remembered: its last try failed.
    bool failing(const wxString& key) const;

    // Hubs remembered now.
    std::size_t size() const;

    // The process's own failures that repeat, whoever meets them (a
    // descriptor that cannot be made: "eventfd").
    static RepeatedFailureLog& process();

private:
    struct Entry {
        std::string key;
        wxString text;
        unsigned long repeats = 0; // since `since`, not yet logged
        std::chrono::steady_clock::time_point since;
    };

    std::chrono::steady_clock::time_point now() const;
    wxString summary(const Entry& entry, std::chrono::steady_clock::time_point at, const wxString& outcome) const;

    const std::size_t capacity_;
    const std::chrono::seconds period_;
    const Clock clock_;
    mutable std::mutex mutex_;
    std::list<Entry> entries_; // most recent failure first; mutex_
    std::unordered_map<std::string, std::list<Entry>::iterator> byKey_; // mutex_
};
