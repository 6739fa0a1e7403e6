// Links the wire layer whole and nothing of wxWidgets (see CMakeLists.txt);
// running it shows the codecs work without any wx start-up.
#include "wire/MessageFormat.h"

#include <cstdio>
#include <string>

int main()
{
    const std::array<uint8_t, 16> to{1}, from{2};
    const HubMessage message = buildClientNotice(to, from, "wire alone");
    if (!message)
        return 1;
    std::string text;
    const bool parsed = parseClientNotice(message.get(), messageTotalSize(message.get()), &text);
    if (!parsed || text != "wire alone") {
        std::fprintf(stderr, "ClientNotice round trip gave \"%s\"\n", text.c_str());
        return 1;
    }
    return 0;
}
