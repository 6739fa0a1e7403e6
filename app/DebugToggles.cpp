#include "app/DebugToggles.h"

#include "core/Product.h"
#include "core/Configuration.h"
#include "core/EventBus.h"
#include "core/EventPayloads.h"
#include "app/ShellRunner.h"
#include "app/PrivateFile.h"

#include <wx/defs.h>
#include <wx/fileconf.h>
#include <wx/log.h>
#include <wx/time.h>

#include <memory>
#include <utility>

const char* const DebugToggles::driverLogPath = "/tmp/quillbridge_driver.log";

namespace {

const char* const autoFindKey = "/General/AutoFind";
const char* const reverseLookupKey = "/General/ReverseLookup";

// The text matches itself literally inside a sed basic regular expression
// delimited by '/'.
wxString sedLiteral(const wxString& text)
{
    wxString out;
    for (wxUniChar ch : text) {
        if (ch == '\n') {
            out += "\\n";
            continue;
        }
        if (ch == '\\' || ch == '/' || ch == '.' || ch == '*' || ch == '[' || ch == ']' || ch == '^' || ch == '$')
            out += '\\';
        out += ch;
    }
    return out;
}

// The text as it must appear between single quotes of a shell word.
wxString insideSingleQuotes(const wxString& text)
{
    wxString out = text;
    out.Replace("'", "'\\''");
    return out;
}

void postLookupControl(const char* lookupName, int32_t command)
{
    EventBus::post(ThreadEventId::LookupStateControl, std::make_unique<LookupStateControlEvent>(lookupName, command));
}

int32_t commandFor(bool wasOn)
{
    return wasOn ? LookupCommandStop : LookupCommandStart;
}

} // namespace

DebugToggles::DebugToggles(Configuration* config, ShellRunner& shell, Hooks hooks, std::string logCopyPath)
    : config_(config), shell_(shell), hooks_(std::move(hooks)), logCopyPath_(std::move(logCopyPath))
{
}

void DebugToggles::startDriverIfMissing()
{
    if (!hooks_.hasClientDriver())
        hooks_.startClientDriver();
}

void DebugToggles::handleToggleDebugMode()
{
    const int connections = hooks_.getConnectionCount();
    if (connections <= 0) {
        EventBus::post(ThreadEventId::DisplayMessageBox,
                       std::make_unique<MessageBoxEvent>(
                           wxString::Format("Please connect to a %s server before using Debug Mode", kProductName),
                           wxOK | wxICON_ERROR));
        return;
    }
    if (connections >= 2) {
        EventBus::post(ThreadEventId::DisplayMessageBox,
                       std::make_unique<MessageBoxEvent>(
                           wxString::Format("Please connect to only *one* %s server before using Debug Mode",
                                            kProductName),
                           wxOK | wxICON_ERROR));
        return;
    }
    if (!debugMode_ &&
        hooks_.askQuestion("Debug mode will log USB messages to disk for later analysis.\n\n"
                           "Would you like to use Debug Mode?") != wxYES)
        return;
    startDriverIfMissing();
    debugMode_ = !debugMode_;
    if (debugMode_)
        debugMarker_ = wxGetUTCTimeUSec().ToString();
    auto level = std::make_unique<SetDebugLevelEvent>();
    level->debugOn = debugMode_;
    level->marker = debugMarker_;
    EventBus::post(ThreadEventId::SetDriverDebugLevel, std::move(level));
    if (!debugMode_)
        EventBus::post(ThreadEventId::CollectDriverLog);
}

wxString DebugToggles::collectCommand(const wxString& marker)
{
    const wxString pattern = insideSingleQuotes(sedLiteral(marker));
    return "sed -n '/" + pattern + ", 1/,/" + pattern + ", 0/p' /var/log/syslog";
}

void DebugToggles::handleCollectDriverLog()
{
    // Without a marker there is no period to collect: an empty pattern would
    // copy unrelated stretches of the system log.
    if (debugMarker_.empty())
        return;
    shell_.sleepSeconds(1);
    shell_.run("sync");
    // The copy goes to a file of our own that then replaces whatever is at the
    // path (this runs as root on a path in /tmp): no shell redirection to a name.
    const wxString command = collectCommand(debugMarker_);
    std::string why;
    const bool written = PrivateFile::replace(
        logCopyPath_,
        [&](int fd, std::string& failure) {
            if (shell_.runWithOutput(command, fd))
                return true;
            failure = "the command could not be run";
            return false;
        },
        why);
    if (!written)
        wxLogError("The driver log %s cannot be written (%s)", wxString::FromUTF8(logCopyPath_.c_str()),
                   wxString::FromUTF8(why.c_str()));
    EventBus::post(ThreadEventId::DisplayMessageBox,
                   std::make_unique<MessageBoxEvent>(
                       wxString("Debugging information can be found on this machine in ") +
                           wxString::FromUTF8(logCopyPath_.c_str()),
                       wxOK | wxICON_INFORMATION));
}

void DebugToggles::handleToggleAutoFind()
{
    const bool defaultValue = hooks_.autoFindDefault();
    bool wasOn = false;
    config_->withLock([&](wxFileConfig& config) {
        wasOn = config.ReadBool(autoFindKey, defaultValue);
        config.Write(autoFindKey, !wasOn);
        config.Flush(false);
    });
    postLookupControl("Bonjour", commandFor(wasOn));
    postLookupControl("Bonjour SSL", commandFor(wasOn));
}

void DebugToggles::handleToggleReverseLookup()
{
    bool wasOn = false;
    config_->withLock([&](wxFileConfig& config) {
        wasOn = config.ReadBool(reverseLookupKey, false);
        config.Write(reverseLookupKey, !wasOn);
        config.Flush(false);
    });
    postLookupControl("Reverse", commandFor(wasOn));
}

void DebugToggles::handleAutoFindOff()
{
    config_->withLock([&](wxFileConfig& config) {
        config.Write(autoFindKey, false);
        config.Flush(false);
    });
    postLookupControl("Bonjour", LookupCommandStop);
    postLookupControl("Bonjour SSL", LookupCommandStop);
}

void DebugToggles::handleRoutedCommand(const wxString& text)
{
    const wxString upper = text.Upper();
    const wxString rest = text.AfterFirst(',');
    if (upper.StartsWith("DRIVER,")) {
        if (rest.empty())
            return;
        startDriverIfMissing();
        EventBus::postString(ThreadEventId::DriverCommand, rest);
    } else if (upper.StartsWith("USER,")) {
        if (!rest.empty())
            EventBus::postString(ThreadEventId::UserCommand, rest);
    }
}

void DebugToggles::handleUserCommand(const wxString& text)
{
    if (text.IsSameAs("traceMsgs=on", false))
        hooks_.setTraceMsgs(true);
    else if (text.IsSameAs("traceMsgs=off", false))
        hooks_.setTraceMsgs(false);
}
