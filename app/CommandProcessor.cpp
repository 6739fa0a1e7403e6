#include "app/CommandProcessor.h"

#include "core/Product.h"
#include "core/Configuration.h"
#include "core/EventBus.h"
#include "core/EventPayloads.h"
#include "app/IPCServer.h"
#include "app/ListText.h"
#include "app/Mirror.h"
#include "app/QualifiedAddress.h"
#include "hub/ManualLookupService.h"

#include <wx/log.h>
#include <wx/tokenzr.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

const char* const clientVersion = "3.3.3";
const char* const invalidAddress = "Error, invalid address";
const char* const addressTooLong = "Error, address too long";

bool isAsciiSpace(wxUniChar c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

wxString stripAscii(const wxString& text)
{
    size_t begin = 0, end = text.length();
    while (begin < end && isAsciiSpace(text[begin]))
        ++begin;
    while (end > begin && isAsciiSpace(text[end - 1]))
        --end;
    return text.Mid(begin, end - begin);
}

// Fields split at every comma: empty fields between commas count, trailing
// commas add none.
std::vector<wxString> splitCommas(const wxString& text)
{
    std::vector<wxString> fields;
    wxStringTokenizer tokens(text, ",");
    while (tokens.HasMoreTokens())
        fields.push_back(tokens.GetNextToken());
    return fields;
}

// The decimal number at the start of text as strtol reads it; the default when
// there is none or it does not fit a 32-bit port field.
int32_t readPort(const wxString& text, int32_t defaultPort)
{
    const std::string bytes = text.utf8_string();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(bytes.c_str(), &end, 10);
    if (end == bytes.c_str() || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        return defaultPort;
    return static_cast<int32_t>(value);
}


} // namespace

CommandProcessor::CommandProcessor(Configuration* c, const Mirror& m, bool service, bool autoFind,
                                   const wxString& program, std::shared_ptr<EventBus::Budget> budget)
    : config(c), mirror(m), isService(service), autoFindDefault(autoFind), programName(program),
      eventBudget(std::move(budget))
{
}

void CommandProcessor::stopWaiting()
{
    if (eventBudget)
        eventBudget->open();
}

void CommandProcessor::post(ThreadEventId id)
{
    // The budget counts an event by its payload.
    if (eventBudget)
        EventBus::post(id, std::make_unique<wxObject>(), eventBudget);
    else
        EventBus::post(id);
}

wxString CommandProcessor::processRequest(const wxString& request)
{
    const std::vector<wxString> fields = splitCommas(stripAscii(request));
    const wxString keyword = fields.empty() ? wxString() : stripAscii(fields[0]).Upper();
    const wxString arg1 = fields.size() > 1 ? fields[1] : wxString();
    const wxString arg2 = fields.size() > 2 ? fields[2] : wxString();

    if (keyword == "LIST")
        return handleListCommand();
    if (keyword == "USE")
        return handleUseCommand(arg1, arg2);
    if (keyword == "STOP USING")
        return handleStopUsingCommand(arg1);
    if (keyword == "DEVICE INFO")
        return handleDeviceInfoCommand(arg1);
    if (keyword == "AUTO USE ALL")
        return handleAutoUseAllCommand();
    if (keyword == "AUTO USE HUB")
        return handleAutoUseHubCommand(arg1);
    if (keyword == "AUTO USE PORT")
        return handleAutoUseCommand(arg1, toInt(ThreadEventId::AutoUsePort));
    if (keyword == "AUTO USE DEVICE")
        return handleAutoUseCommand(arg1, toInt(ThreadEventId::AutoUseDevice));
    if (keyword == "AUTO USE DEVICE PORT")
        return handleAutoUseCommand(arg1, toInt(ThreadEventId::AutoUseDevicePort));
    if (keyword == "MANUAL HUB ADD")
        return handleManualHubAddCommand(arg1);
    if (keyword == "MANUAL HUB REMOVE")
        return handleManualHubRemoveCommand(arg1);
    if (keyword == "MANUAL HUB REMOVE ALL")
        return handleManualHubRemoveAllCommand();
    if (keyword == "MANUAL HUB LIST")
        return handleManualHubListCommand();
    if (keyword == "ADD REVERSE")
        return handleReverseClientCommand(true, arg1, arg2);
    if (keyword == "REMOVE REVERSE")
        return handleReverseClientCommand(false, arg1, arg2);
    if (keyword == "CLEAR LOG")
        return handleClearLogCommand();
    if (keyword == "AUTOFIND")
        return handleAutoFindCommand();
    if (keyword == "REVERSE")
        return handleReverseCommand();
    if (keyword == "EXIT")
        return handleExitCommand();
    if (keyword == "HELP")
        return handleHelpCommand();
    if (keyword == "IS SERVICE")
        return handleIsServiceCommand();
    if (keyword == "SHOW")
        return handleShowCommand();
    return wxString::Format("Unknown IPC request \"%s\"", request);
}

CommandProcessor::HostPort CommandProcessor::parseHostPort(const wxString& argument, int32_t defaultPort)
{
    std::optional<wxString> portText;
    HostPort result{splitManualHub(argument, &portText), defaultPort};
    if (portText)
        result.port = readPort(*portText, defaultPort);
    return result;
}

wxString CommandProcessor::splitManualHub(const wxString& argument, std::optional<wxString>* portText)
{
    const wxString text = stripAscii(argument);
    portText->reset();
    const int lastColon = text.Find(':', true);
    const bool hasPort = text.Find(']') != wxNOT_FOUND ? lastColon != wxNOT_FOUND && lastColon > text.Find(']')
                                                       : text.Freq(':') == 1;
    if (!hasPort)
        return text;
    *portText = text.Mid(lastColon + 1);
    return text.Left(lastColon);
}

CommandProcessor::HostPort CommandProcessor::parseHostPortLastColon(const wxString& argument, int32_t defaultPort)
{
    const int lastColon = argument.Find(':', true);
    if (lastColon == wxNOT_FOUND)
        return {argument, defaultPort};
    return {argument.Left(lastColon), readPort(argument.Mid(lastColon + 1), defaultPort)};
}

CommandProcessor::HostPort CommandProcessor::parseStoredEntry(const wxString& entry)
{
    if (!ManualLookupService::entryNamesPort(entry))
        return {entry, defaultHubPort};
    const int lastColon = entry.Find(':', true);
    const wxString host = lastColon == wxNOT_FOUND ? wxString() : entry.Left(lastColon);
    const wxString rest = lastColon == wxNOT_FOUND ? entry : entry.Mid(lastColon + 1);
    return {host, readPort(rest, 0)};
}

bool CommandProcessor::parseAddress(const wxString& argument, uint32_t& deviceAddress, uint16_t& hubSlot) const
{
    const auto address = QualifiedAddress::parse(argument, mirror);
    if (!address)
        return false;
    deviceAddress = address->deviceAddress;
    hubSlot = address->hubSlot;
    return true;
}

wxString CommandProcessor::handleUseCommand(const wxString& address, const wxString& password)
{
    uint32_t deviceAddress = 0;
    uint16_t hubSlot = 0;
    // A device that is not listed cannot be used: nothing is asked of the hub
    // that could attach a device that the client cannot show or release.
    if (!parseAddress(address, deviceAddress, hubSlot) || !mirror.findDevice(hubSlot, deviceAddress))
        return invalidAddress;
    if (password.empty()) {
        post(ThreadEventId::UseDevice, std::make_unique<QualifiedAddressEvent>(deviceAddress, hubSlot));
    } else {
        auto payload = std::make_unique<DevicePasswordPayload>();
        payload->deviceAddress = deviceAddress;
        payload->hubSlot = hubSlot;
        payload->password = password;
        post(ThreadEventId::UseDeviceWithPassword, std::move(payload));
    }
    return wxString();
}

wxString CommandProcessor::handleStopUsingCommand(const wxString& address)
{
    return handleAutoUseCommand(address, toInt(ThreadEventId::StopUsingDevice));
}

wxString CommandProcessor::handleDeviceInfoCommand(const wxString& address)
{
    uint32_t deviceAddress = 0;
    uint16_t hubSlot = 0;
    if (!parseAddress(address, deviceAddress, hubSlot))
        return invalidAddress;
    return ListText(mirror, *config).getDeviceInfoText(deviceAddress, hubSlot);
}

// The LIST of every hub slot at its device bound, with the widest lines, the
// header, the settings lines and the line of a cut list, fits one reply.
static_assert((Mirror::slotCount - 1) * (ListText::maxHubLineBytes +
                                         Mirror::maxDevicesPerHub * ListText::maxDeviceLineBytes) +
                      512 <=
                  IPCServer::replyLimit - 1,
              "the reply limit must hold a full LIST");

wxString CommandProcessor::handleListCommand()
{
    return ListText(mirror, *config).getListReply(isService, autoFindDefault, IPCServer::replyLimit - 1);
}

wxString CommandProcessor::handleHelpCommand()
{
    const bool autoUseAll = config->readBool("/AutoShare/All", false);
    const bool autoFind = config->readBool("/General/AutoFind", autoFindDefault);
    const bool reverse = config->readBool("/General/ReverseLookup", false);
    const std::pair<wxString, wxString> rows[] = {
        {"List devices", "LIST"},
        {"Use a device", "USE,<address>[,password]"},
        {"Stop using a device", "STOP USING,<address>"},
        {"Device Information", "DEVICE INFO,<address>"},
        {wxString::Format("Turn auto-use all devices %s", autoUseAll ? "off" : "on"), "AUTO USE ALL"},
        {"Turn auto-use all devices on this hub on/off", "AUTO USE HUB,<address[:port]>"},
        {"Auto-use any device on this port", "AUTO USE PORT,<address>"},
        {"Auto-use this device on any port", "AUTO USE DEVICE,<address>"},
        {"Auto-use this device on this port", "AUTO USE DEVICE PORT,<address>"},
        {"Manually specify a hub to connect to", "MANUAL HUB ADD,<address>[:port]"},
        {"Remove a manually specified hub", "MANUAL HUB REMOVE,<address>[:port]"},
        {"Remove all manually specified hubs", "MANUAL HUB REMOVE ALL"},
        {"Add a reverse client to the server", "ADD REVERSE,<server address[:port]>,<client address[:port]>"},
        {"Remove a reverse client from the server",
         "REMOVE REVERSE,<server address[:port]>,<client address[:port]>"},
        {"List manually specified hubs", "MANUAL HUB LIST"},
        {"Clear client log", "CLEAR LOG"},
        {wxString::Format("Turn auto-find %s", autoFind ? "off" : "on"), "AUTOFIND"},
        {wxString::Format("Turn reverse lookup %s", reverse ? "off" : "on"), "REVERSE"},
        {"Shutdown the client", "EXIT"},
        {"Help", "HELP"},
    };
    wxString text = wxString::Format("\n%s client (v%s) IPC commands (<> = required, [] = optional):\n\n",
                                     kProductName, clientVersion);
    for (const auto& row : rows)
        text += wxString::Format("%s:\n    %s\n", row.first, "\"" + row.second + "\"");
    text += wxString::Format("\nE.g: To get a list of devices, %s -t \"LIST\"", programName);
    text += wxString::Format("\nE.g: Use a device, %s -t \"USE,deskhub.114\"", programName);
    return text;
}

wxString CommandProcessor::handleIsServiceCommand() { return isService ? "TRUE" : "FALSE"; }

wxString CommandProcessor::handleShowCommand()
{
    post(ThreadEventId::Show);
    return wxString();
}

wxString CommandProcessor::handleAutoFindCommand()
{
    post(ThreadEventId::ToggleAutoFind);
    return wxString();
}

wxString CommandProcessor::handleClearLogCommand()
{
    post(ThreadEventId::ClearLog);
    return wxString();
}

wxString CommandProcessor::handleReverseCommand()
{
    post(ThreadEventId::ToggleReverseLookup);
    return wxString();
}

wxString CommandProcessor::handleAutoUseAllCommand()
{
    post(ThreadEventId::ToggleAutoUseAll);
    return wxString();
}

wxString CommandProcessor::handleAutoUseHubCommand(const wxString& argument)
{
    const HostPort target = parseHostPortLastColon(argument, defaultHubPort);
    post(ThreadEventId::AutoUseHub, std::make_unique<HostPortEvent>(target.host, target.port));
    return wxString();
}

wxString CommandProcessor::handleAutoUseCommand(const wxString& address, int threadEventId)
{
    uint32_t deviceAddress = 0;
    uint16_t hubSlot = 0;
    if (!parseAddress(address, deviceAddress, hubSlot))
        return invalidAddress;
    post(static_cast<ThreadEventId>(threadEventId),
                   std::make_unique<QualifiedAddressEvent>(deviceAddress, hubSlot));
    return wxString();
}

void CommandProcessor::logRefusedAdd(const wxString& text)
{
    unsigned long unlogged = 0;
    if (!refusedAddLog.allow(unlogged))
        return;
    if (unlogged == 0)
        wxLogError("%s", text);
    else
        wxLogError("%s (and %lu more refused adds not logged)", text, unlogged);
}

wxString CommandProcessor::handleManualHubAddCommand(const wxString& argument)
{
    // No host name holds a control character or is longer than a host name can
    // be; neither is quoted in the log.
    if (ManualLookupService::holdsControl(stripAscii(argument)))
        return invalidAddress;
    std::optional<wxString> portText;
    const wxString host = splitManualHub(argument, &portText);
    if (ManualLookupService::hostTooLong(host))
        return addressTooLong;
    long port = defaultHubPort;
    wxString fault;
    if (portText && !ManualLookupService::readPort(*portText, &port))
        fault = "its port is not a number";
    else
        fault = ManualLookupService::hubFault(host, port);
    if (!fault.empty()) {
        // Nothing that could never connect is stored.
        logRefusedAdd(wxString::Format("Manual hub \"%s\" not added: %s", stripAscii(argument), fault));
        return invalidAddress;
    }
    // Listed (and so in the file at the latest when the client ends) before it is answered.
    switch (ManualLookupService::addManualHub(*config, host, static_cast<int>(port))) {
    case ManualLookupService::AddResult::Added:
        post(ThreadEventId::ManualHubAdd, std::make_unique<HostPortEvent>(host, static_cast<int>(port)));
        return wxString();
    case ManualLookupService::AddResult::Listed:
        return wxString();
    case ManualLookupService::AddResult::Full:
        return wxString::Format("Error, the manual hub list is full (%zu hubs)", ManualLookupService::maxHubs);
    case ManualLookupService::AddResult::Invalid:
        break;
    }
    return invalidAddress;
}

wxString CommandProcessor::handleManualHubRemoveCommand(const wxString& argument)
{
    const HostPort hub = parseHostPort(argument, defaultHubPort);
    ManualLookupService::removeManualHub(*config, hub.host, hub.port);
    // Closes a connection to the hub whoever found it, listed or not.
    post(ThreadEventId::ManualHubRemove, std::make_unique<HostPortEvent>(hub.host, hub.port));
    return wxString();
}

wxString CommandProcessor::handleManualHubRemoveAllCommand()
{
    for (const wxString& entry : splitCommas(config->readString("/Settings/ManualHubs", wxString()))) {
        if (stripAscii(entry).empty())
            continue; // a blank piece only separates entries
        const HostPort hub = parseStoredEntry(entry);
        ManualLookupService::removeManualHub(*config, hub.host, hub.port);
        post(ThreadEventId::ManualHubRemove, std::make_unique<HostPortEvent>(hub.host, hub.port));
    }
    return wxString();
}

wxString CommandProcessor::handleManualHubListCommand()
{
    wxString text;
    for (const wxString& entry : splitCommas(config->readString("/Settings/ManualHubs", wxString())))
        text += entry + "\n";
    return text;
}

wxString CommandProcessor::handleReverseClientCommand(bool add, const wxString& server, const wxString& client)
{
    if (server.empty() || client.empty())
        return "Please specify the server:port,client:port";
    const HostPort hub = parseHostPortLastColon(server, defaultHubPort);
    const HostPort reverseClient = parseHostPortLastColon(client, defaultReverseClientPort);
    auto payload = std::make_unique<ReverseAddRemovePayload>();
    payload->hubHost = hub.host;
    payload->hubPort = hub.port;
    payload->clientHost = reverseClient.host;
    payload->clientPort = reverseClient.port;
    post(add ? ThreadEventId::AddReverseClient : ThreadEventId::RemoveReverseClient, std::move(payload));
    return wxString();
}

wxString CommandProcessor::handleExitCommand()
{
    post(ThreadEventId::AppExitRequest, std::make_unique<AppExitRequestPayload>(false));
    return wxString();
}
