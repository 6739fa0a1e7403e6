// The status files of vhci_hcd read by their column names: real texts of
// Linux 6.1 and of the old layout, and texts that are cut off or malformed.

#include "fakevhci/FakeVhci.h"
#include "usb/VhciStatus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using VhciStatus::Hub;

// /sys/devices/platform/vhci_hcd.0/status of Debian 12's kernel 6.1 (8 controllers), as read there.
const std::string linux61Status = R"(hub port sta spd dev      sockfd local_busid
hs  0000 004 000 00000000 000000 0-0
hs  0001 004 000 00000000 000000 0-0
hs  0002 004 000 00000000 000000 0-0
hs  0003 004 000 00000000 000000 0-0
hs  0004 004 000 00000000 000000 0-0
hs  0005 004 000 00000000 000000 0-0
hs  0006 004 000 00000000 000000 0-0
hs  0007 004 000 00000000 000000 0-0
hs  0008 004 000 00000000 000000 0-0
hs  0009 004 000 00000000 000000 0-0
hs  0010 004 000 00000000 000000 0-0
hs  0011 004 000 00000000 000000 0-0
hs  0012 004 000 00000000 000000 0-0
hs  0013 004 000 00000000 000000 0-0
hs  0014 004 000 00000000 000000 0-0
ss  0015 004 000 00000000 000000 0-0
ss  0016 004 000 00000000 000000 0-0
ss  0017 004 000 00000000 000000 0-0
ss  0018 004 000 00000000 000000 0-0
ss  0019 004 000 00000000 000000 0-0
ss  0020 004 000 00000000 000000 0-0
ss  0021 004 000 00000000 000000 0-0
ss  0022 004 000 00000000 000000 0-0
ss  0023 004 000 00000000 000000 0-0
ss  0024 004 000 00000000 000000 0-0
ss  0025 004 000 00000000 000000 0-0
ss  0026 004 000 00000000 000000 0-0
ss  0027 004 000 00000000 000000 0-0
ss  0028 004 000 00000000 000000 0-0
ss  0029 004 000 00000000 000000 0-0
)";

// status.7 of the same kernel: the last controller, global port numbers.
const std::string linux61Status7 = R"(hub port sta spd dev      sockfd local_busid
hs  0210 004 000 00000000 000000 0-0
hs  0211 004 000 00000000 000000 0-0
hs  0212 004 000 00000000 000000 0-0
hs  0213 004 000 00000000 000000 0-0
hs  0214 004 000 00000000 000000 0-0
hs  0215 004 000 00000000 000000 0-0
hs  0216 004 000 00000000 000000 0-0
hs  0217 004 000 00000000 000000 0-0
hs  0218 004 000 00000000 000000 0-0
hs  0219 004 000 00000000 000000 0-0
hs  0220 004 000 00000000 000000 0-0
hs  0221 004 000 00000000 000000 0-0
hs  0222 004 000 00000000 000000 0-0
hs  0223 004 000 00000000 000000 0-0
hs  0224 004 000 00000000 000000 0-0
ss  0225 004 000 00000000 000000 0-0
ss  0226 004 000 00000000 000000 0-0
ss  0227 004 000 00000000 000000 0-0
ss  0228 004 000 00000000 000000 0-0
ss  0229 004 000 00000000 000000 0-0
ss  0230 004 000 00000000 000000 0-0
ss  0231 004 000 00000000 000000 0-0
ss  0232 004 000 00000000 000000 0-0
ss  0233 004 000 00000000 000000 0-0
ss  0234 004 000 00000000 000000 0-0
ss  0235 004 000 00000000 000000 0-0
ss  0236 004 000 00000000 000000 0-0
ss  0237 004 000 00000000 000000 0-0
ss  0238 004 000 00000000 000000 0-0
ss  0239 004 000 00000000 000000 0-0
)";

// Linux 6.1 with a device attached to port 2 from descriptor 17 and addressed
// (state 006), and with devices attached but not yet addressed (005): only a
// used port shows its device.
const std::string linux61Attached = "hub port sta spd dev      sockfd local_busid\n"
                                    "hs  0000 005 000 00000000 000000 0-0\n"
                                    "hs  0001 004 000 00000000 000000 0-0\n"
                                    "hs  0002 006 003 00000004 000017 1-3\n"
                                    "hs  0003 004 000 00000000 000000 0-0\n"
                                    "ss  0015 004 000 00000000 000000 0-0\n"
                                    "ss  0018 005 000 00000000 000000 0-0\n";

// Two used high-speed ports in the 6.1 layout: devid and sockfd as the kernel prints them.
const std::string linux61Used = "hub port sta spd dev      sockfd local_busid\n"
                                "hs  0000 006 003 00000004 000005 1-1\n"
                                "hs  0001 006 002 000000fe 000012 1-2\n"
                                "hs  0002 004 000 00000000 000000 0-0\n"
                                "ss  0003 004 000 00000000 000000 0-0\n";

// Linux 4.13 and 4.14: the hub column, and a kernel pointer where later kernels print the sockfd.
const std::string linux413 = "hub port sta spd dev      socket           local_busid\n"
                             "hs  0000 006 003 00000004 ffff8800b6d6a2c0 1-1\n"
                             "hs  0001 004 000 00000000 0000000000000000 0-0\n"
                             "ss  0002 004 000 00000000 0000000000000000 0-0\n";

// Before 4.13: a free port prints bus and dev apart, a used one as one field.
const std::string oldLayout = "prt sta spd bus dev socket           local_busid\n"
                              "000 006 002 00010004 ffff88003c0a4d40 1-1\n"
                              "001 004 000 000 000 0000000000000000 0-0\n"
                              "002 004 000 000 000 0000000000000000 0-0\n";

struct Row {
    uint32_t port;
    Hub hub;
    uint32_t status;
    uint32_t speed;
    uint32_t devid;
    bool hasSockfd;
    uint32_t sockfd;
    const char* busid;
};

struct ParseCase {
    const char* name;
    std::string text;
    bool headerFound;
    size_t portCount;
    size_t skipped;
    long firstFree;
    std::vector<Row> rows; // the first rows, checked field by field
};

TEST(VhciStatusParse, RealAndMalformedTexts)
{
    static const char noText[] = "hub port sta\nhs \0\0 004\n\xff\xfe\n";
    const ParseCase cases[] = {
        {"6.1 controller 0", linux61Status, true, 30, 0, 0,
         {{0, Hub::High, 4, 0, 0, true, 0, "0-0"}, {1, Hub::High, 4, 0, 0, true, 0, "0-0"}}},
        {"6.1 controller 7", linux61Status7, true, 30, 0, 210, {{210, Hub::High, 4, 0, 0, true, 0, "0-0"}}},
        {"6.1 attached ports", linux61Attached, true, 6, 0, 1,
         {{0, Hub::High, 5, 0, 0, true, 0, "0-0"}, {1, Hub::High, 4, 0, 0, true, 0, "0-0"},
          {2, Hub::High, 6, 3, 4, true, 17, "1-3"}}},
        {"6.1 used ports", linux61Used, true, 4, 0, 2,
         {{0, Hub::High, 6, 3, 4, true, 5, "1-1"}, {1, Hub::High, 6, 2, 254, true, 12, "1-2"},
          {2, Hub::High, 4, 0, 0, true, 0, "0-0"}, {3, Hub::Super, 4, 0, 0, true, 0, "0-0"}}},
        {"4.13 socket pointer", linux413, true, 3, 0, 1,
         {{0, Hub::High, 6, 3, 4, false, 0, "1-1"}, {1, Hub::High, 4, 0, 0, false, 0, "0-0"}}},
        {"old layout", oldLayout, true, 3, 0, 1,
         {{0, Hub::Any, 6, 2, 0x10004, false, 0, "1-1"}, {1, Hub::Any, 4, 0, 0, false, 0, "0-0"}}},
        {"only super-speed ports free",
         "hub port sta spd dev      sockfd local_busid\n"
         "hs  0000 006 003 00000004 000005 1-1\n"
         "ss  0001 004 000 00000000 000000 0-0\n",
         true, 2, 0, -1, {}},
        {"columns found by name, not place",
         "sta port spd dev\n"
         "006 0007 002 00000009\n"
         "004 0008 000 00000000\n",
         true, 2, 0, 8, {{7, Hub::Any, 6, 2, 9, false, 0, ""}}},
        {"blank lines pass", "\nprt sta spd bus dev socket           local_busid\n\n"
                             "003 004 000 000 000 0000000000000000 0-0\n\n",
         true, 1, 0, 3, {}},
        {"empty", "", false, 0, 0, -1, {}},
        {"header only", "hub port sta spd dev      sockfd local_busid\n", true, 0, 0, -1, {}},
        {"header cut off", "hub port sta spd d", false, 0, 0, -1, {}},
        {"no header: rows only", "hs  0000 004 000 00000000 000000 0-0\n", false, 0, 0, -1, {}},
        {"header without a status column", "hub port spd dev\nhs  0000 000 00000000\n", false, 0, 0, -1, {}},
        {"last row cut off",
         "hub port sta spd dev      sockfd local_busid\n"
         "hs  0000 006 003 00000004 000005 1-1\n"
         "hs  0001 004 000 00000000 000000 0-0",
         true, 1, 1, -1, {}},
        {"row cut off inside the status",
         "hub port sta spd dev      sockfd local_busid\n"
         "hs  0000 00",
         true, 0, 1, -1, {}},
        {"bad rows are skipped, good ones kept",
         "hub port sta spd dev      sockfd local_busid\n"
         "hs  0000 004 000 00000000 000000\n"                // a field missing
         "hs  0001 004 000 00000000 000000 0-0 extra\n"      // a field too many
         "xs  0002 004 000 00000000 000000 0-0\n"            // unknown hub
         "hs  -003 004 000 00000000 000000 0-0\n"            // signed port
         "hs  99999999999 004 000 00000000 000000 0-0\n"     // port over 32 bits
         "hs  0005 0x4 000 00000000 000000 0-0\n"            // status not decimal
         "hs  0006 004 000 0000000g 000000 0-0\n"            // devid not hex
         "hs  0007 004 000 100000000 000000 0-0\n"           // devid over 32 bits
         "hs  0008 004 000 00000000 -00001 0-0\n"            // sockfd not decimal
         "hs  0009 004 000 00000000 000000 0-0\n",
         true, 1, 9, 9, {{9, Hub::High, 4, 0, 0, true, 0, "0-0"}}},
        {"old layout row with neither field count",
         "prt sta spd bus dev socket           local_busid\n"
         "000 004 000 000 0000000000000000 0-0 x y\n"
         "001 006 002 00010004 0-0\n",
         true, 0, 2, -1, {}},
        {"bytes that are no text", std::string(noText, sizeof(noText) - 1), true, 0, 2, -1, {}},
    };
    for (const ParseCase& c : cases) {
        const VhciStatus::Table table = VhciStatus::parse(c.text);
        EXPECT_EQ(table.headerFound, c.headerFound) << c.name;
        EXPECT_EQ(table.ports.size(), c.portCount) << c.name;
        EXPECT_EQ(table.skippedRows, c.skipped) << c.name;
        EXPECT_EQ(VhciStatus::firstFreePort(table.ports), c.firstFree) << c.name;
        ASSERT_LE(c.rows.size(), table.ports.size()) << c.name;
        for (size_t i = 0; i < c.rows.size(); ++i) {
            const Row& e = c.rows[i];
            const VhciStatus::Port& p = table.ports[i];
            EXPECT_EQ(p.port, e.port) << c.name << " row " << i;
            EXPECT_EQ(p.hub, e.hub) << c.name << " row " << i;
            EXPECT_EQ(p.status, e.status) << c.name << " row " << i;
            EXPECT_EQ(p.speed, e.speed) << c.name << " row " << i;
            EXPECT_EQ(p.devid, e.devid) << c.name << " row " << i;
            EXPECT_EQ(p.hasSockfd, e.hasSockfd) << c.name << " row " << i;
            EXPECT_EQ(p.sockfd, e.sockfd) << c.name << " row " << i;
            EXPECT_EQ(p.localBusid, e.busid) << c.name << " row " << i;
        }
    }
}

TEST(VhciStatusParse, RealSixOneTextsKeepHubsAndGlobalNumbers)
{
    const VhciStatus::Table first = VhciStatus::parse(linux61Status);
    const VhciStatus::Table last = VhciStatus::parse(linux61Status7);
    ASSERT_EQ(first.ports.size(), 30u);
    ASSERT_EQ(last.ports.size(), 30u);
    for (uint32_t i = 0; i < 30; ++i) {
        EXPECT_EQ(first.ports[i].port, i);
        EXPECT_EQ(first.ports[i].hub, i < 15 ? Hub::High : Hub::Super) << i;
        EXPECT_EQ(last.ports[i].port, 210 + i);
        EXPECT_EQ(last.ports[i].hub, i < 15 ? Hub::High : Hub::Super) << i;
    }
}

TEST(VhciStatusParse, TheFakeControllerWritesWhatTheKernelWrites)
{
    FakeVhci vhci(FakeVhci::Layout::modern(8, 15));
    const std::vector<std::string> texts = vhci.statusTexts();
    ASSERT_EQ(texts.size(), 8u);
    EXPECT_EQ(texts[0], linux61Status);
    EXPECT_EQ(texts[7], linux61Status7);
}

TEST(VhciStatusParse, FreePortsAcrossControllersInFileOrder)
{
    // Controller 0's high-speed ports all used: the first free one is controller 1's.
    std::string busy = "hub port sta spd dev      sockfd local_busid\n";
    for (int p = 0; p < 15; ++p)
        busy += "hs  " + std::string(p < 10 ? "000" : "00") + std::to_string(p) + " 006 002 00000004 000005 1-1\n";
    for (int p = 15; p < 30; ++p)
        busy += "ss  00" + std::to_string(p) + " 004 000 00000000 000000 0-0\n";
    std::string second = linux61Status7;
    const std::vector<VhciStatus::Port> ports = VhciStatus::parseAll({busy, second});
    ASSERT_EQ(ports.size(), 60u);
    EXPECT_EQ(VhciStatus::firstFreePort(ports), 210);
    EXPECT_EQ(VhciStatus::firstFreePort(VhciStatus::parseAll({busy})), -1);
    EXPECT_EQ(VhciStatus::firstFreePort(VhciStatus::parseAll({})), -1);
}

TEST(VhciStatusHolds, ThePortMustStillShowTheDevice)
{
    const auto modern = VhciStatus::parseAll({linux61Used});
    const auto attached = VhciStatus::parseAll({linux61Attached});
    const auto pointer = VhciStatus::parseAll({linux413});
    const auto old = VhciStatus::parseAll({oldLayout});
    const struct {
        const char* name;
        const std::vector<VhciStatus::Port>& ports;
        uint32_t port;
        uint32_t devid;
        uint32_t sockfd;
        bool holds;
    } cases[] = {
        {"same devid and sockfd", modern, 0, 4, 5, true},
        {"devid 254, sockfd 12", modern, 1, 254, 12, true},
        {"another device on the port", modern, 0, 5, 5, false},
        {"another socket on the port", modern, 0, 4, 6, false},
        {"a free port", modern, 2, 0, 0, false},
        {"a port the text does not list", modern, 40, 4, 5, false},
        {"6.1: devid 4 from descriptor 17", attached, 2, 4, 17, true},
        {"6.1: another descriptor", attached, 2, 4, 5, false},
        {"not yet addressed: the row shows no device", attached, 0, 9, 5, true},
        {"6.1: free", attached, 1, 0, 0, false},
        {"pointer column: devid alone", pointer, 0, 4, 99, true},
        {"pointer column: other devid", pointer, 0, 5, 99, false},
        {"old layout: devid alone", old, 0, 0x10004, 1, true},
        {"old layout: other devid", old, 0, 4, 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VhciStatus::holdsDevice(c.ports, c.port, c.devid, c.sockfd), c.holds) << c.name;
}

} // namespace
