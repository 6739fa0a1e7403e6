#pragma once

// The locales in which tests check that texts in UTF-8 are shown as sent: the
// C and POSIX locales, C.UTF-8, and a Latin-1 locale that localedef builds in
// a directory of the test (found through LOCPATH), where the system has
// localedef and its sources.

#include <string>

namespace TestLocales {

constexpr const char* latin1Name = "de_DE.ISO-8859-1";

// Builds the Latin-1 locale under `dir`; true when it is there to be used with
// LOCPATH=dir.
bool makeLatin1(const std::string& dir);

// Sets LC_ALL (and LOCPATH for the Latin-1 locale) for the life of the object
// and puts the former ones back at its end. `ok()` is false when the system
// does not have the locale.
class Scoped {
public:
    Scoped(const std::string& name, const std::string& locPath = "");
    ~Scoped();
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
    std::string previous_;
    bool hadLocPath_ = false;
    std::string previousLocPath_;
};

} // namespace TestLocales
