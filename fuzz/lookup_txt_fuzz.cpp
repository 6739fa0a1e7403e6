// TXT records of resolved hubs as Avahi hands them over: the input is cut into
// strings (a length byte, then that many bytes), each added to the list as it
// arrives on the wire, and the hub identity is read from the list.

#include "FuzzInput.h"
#include "core/Utf8Text.h"
#include "hub/LinuxLookupService.h"

#include <avahi-common/strlst.h>

#include <wx/init.h>

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static wxInitializer init;
    FuzzReader reader(data, size);
    AvahiStringList* list = nullptr;
    const uint8_t* first = nullptr;
    size_t firstSize = 0;
    while (reader.restSize() != 0) {
        size_t length = reader.byte();
        if (length > reader.restSize())
            length = reader.restSize();
        if (first == nullptr) {
            first = reader.rest();
            firstSize = length;
        }
        // Avahi keeps its strings in the reverse of their wire order.
        list = avahi_string_list_add_arbitrary(list, reader.rest(), length);
        FUZZ_CHECK(list != nullptr);
        for (size_t i = 0; i < length; ++i)
            (void)reader.byte();
    }
    const wxString identity = LinuxLookupService::identityFromTxt(list);
    // A byte that is not UTF-8 is shown as four characters (\xHH).
    FUZZ_CHECK(identity.length() <= 4 * 63 && identity.length() <= 4 * firstSize);
    FUZZ_CHECK(identity.find(wxUniChar(0)) == wxString::npos);
    FUZZ_CHECK(encodesToUtf8(identity));
    avahi_string_list_free(list);
    return 0;
}
