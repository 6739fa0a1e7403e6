#include "app/ConsoleController.h"
#include "core/EventBus.h"
#include "core/EventPayloads.h"
#include "app/FileCustomLog.h"
#include "app/MemoryCustomLog.h"
#include "app/PosixEventLog.h"
#include "app/SystemLog.h"
#include "core/Utf8Text.h"

#include "support/TempDir.h"
#include "support/TestBus.h"
#include "support/TestLocales.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <syslog.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

// Counts the thread events of one id that reach the bus, and keeps their payloads.
struct EventRecorder {
    EventRecorder(ThreadEventId id, bool withPayload = true) : id_(id), withPayload_(withPayload)
    {
        EventBus::bind(this, id, &EventRecorder::handle);
    }
    ~EventRecorder() { EventBus::unbind(this, id_, &EventRecorder::handle); }
    void handle(wxThreadEvent& event)
    {
        ++count;
        if (!withPayload_)
            return;
        if (auto* box = EventBus::payload<MessageBoxEvent>(event)) {
            boxTexts.push_back(box->text);
            boxStyles.push_back(box->style);
        }
        if (auto* item = EventBus::payload<LogItemEvent>(event))
            itemTexts.push_back(item->message);
    }
    ThreadEventId id_;
    bool withPayload_;
    int count = 0;
    std::vector<wxString> boxTexts;
    std::vector<int> boxStyles;
    std::vector<wxString> itemTexts;
};

class LogSinkTest : public ::testing::Test {
protected:
    void log(wxLog& sink, wxLogLevel level, const wxString& text)
    {
        wxLog* previous = wxLog::SetActiveTarget(&sink);
        wxLog::OnLog(level, text, time(nullptr));
        wxLog::SetActiveTarget(previous);
    }
    void clear()
    {
        EventBus::post(ThreadEventId::ClearLog);
        bus.drain();
    }

    wxInitializer init;
    TestBus bus;
    TempDir dir;
};

const std::string timeStamp = "hh:mm:ss ";

// The file's text with the time at the start of every line that has one
// ("%H:%M:%S ") replaced by "hh:mm:ss ".
std::string maskTimes(const std::string& text)
{
    std::string masked;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        const auto digit = [&](size_t i, char max) { return line[i] >= '0' && line[i] <= max; };
        if (line.size() >= 9 && digit(0, '2') && digit(1, '9') && line[2] == ':' && digit(3, '5') && digit(4, '9') &&
            line[5] == ':' && digit(6, '5') && digit(7, '9') && line[8] == ' ')
            line.replace(0, 9, timeStamp);
        masked += line;
        start = end;
    }
    return masked;
}

TEST_F(LogSinkTest, FileLineFormatPerLevel)
{
    const std::string path = dir.file("client.log");
    FileCustomLog sink(wxString::FromUTF8(path));
    struct Case {
        wxLogLevel level;
        const char* tag;
    } cases[] = {{wxLOG_Error, "ERROR :"},   {wxLOG_Warning, "WARN  :"},
                 {wxLOG_Message, "INFO  :"},    {wxLOG_Status, "INFO  :"},  {wxLOG_Info, "INFO  :"},
                 {wxLOG_Debug, "INFO  :"},      {wxLOG_Trace, "INFO  :"},   {wxLOG_User + 3, "INFO  :"}};
    EXPECT_EQ(FileCustomLog::levelTag(wxLOG_FatalError), "FATAL :"); // wxWidgets aborts after a fatal record
    std::string expected = timeStamp + "INFO  :Log Started\n";
    for (const Case& c : cases) {
        EXPECT_EQ(FileCustomLog::levelTag(c.level), c.tag);
        log(sink, c.level, wxString::FromUTF8("abc %s 100% \xc3\xa9"));
        expected += timeStamp + std::string(c.tag) + "abc %s 100% \xc3\xa9\n";
    }
    log(sink, wxLOG_Warning, "two\nlines");
    expected += timeStamp + "WARN  :two\nlines\n";
    EXPECT_EQ(maskTimes(TempDir::read(path)), expected);
}

TEST_F(LogSinkTest, FileAppendsToExistingFileAndClearStartsAfresh)
{
    const std::string path = dir.file("old.log");
    TempDir::write(path, "old line\n");
    FileCustomLog sink(wxString::FromUTF8(path));
    log(sink, wxLOG_Error, "first");
    EXPECT_EQ(maskTimes(TempDir::read(path)),
              "old line\n" + timeStamp + "INFO  :Log Started\n" + timeStamp + "ERROR :first\n");
    clear();
    log(sink, wxLOG_Message, "after");
    EXPECT_EQ(maskTimes(TempDir::read(path)), timeStamp + "INFO  :Log Started\n" + timeStamp + "INFO  :after\n");
}

TEST_F(LogSinkTest, FileThatCannotBeOpenedIsReportedOnStandardErrorAndAsBox)
{
    EventRecorder boxes(ThreadEventId::DisplayMessageBox);
    const std::string path = dir.file("missing/client.log");
    testing::internal::CaptureStderr();
    FileCustomLog sink(wxString::FromUTF8(path));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string text = "The log file " + path + " cannot be opened (No such file or directory)";
    EXPECT_EQ(err, text + "\n");
    bus.drain();
    ASSERT_EQ(boxes.boxTexts.size(), 1u);
    EXPECT_EQ(boxes.boxTexts[0], wxString::FromUTF8(text));
    EXPECT_EQ(boxes.boxStyles[0], 516);

    log(sink, wxLOG_Error, "lost"); // nothing to write to; must not crash
    // A clear that can now open the file leaves the one start line.
    ASSERT_EQ(mkdir(dir.file("missing").c_str(), 0755), 0);
    clear();
    log(sink, wxLOG_Message, "found");
    EXPECT_EQ(maskTimes(TempDir::read(path)), timeStamp + "INFO  :Log Started\n" + timeStamp + "INFO  :found\n");
}

TEST_F(LogSinkTest, FileIsNotWorldWritable)
{
    const mode_t old = umask(022);
    const std::string path = dir.file("mode.log");
    { FileCustomLog sink(wxString::FromUTF8(path)); }
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0002, 0u);
}

// The log path may lie in a folder other users can write: whatever they put
// there is never followed, written through or waited on.
TEST_F(LogSinkTest, FileOpensOnlyARegularFileAtThePathItself)
{
    const std::string victim = dir.file("victim");
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string symlinkText = "it is a symbolic link";
    const std::string notRegular = "it is not a regular file";
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> plant;
        std::string refusal; // empty: opened
        std::string before;  // what an opened file held
    };
    const Case cases[] = {
        {"link to a file", [&](const std::string& p) { ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0); },
         symlinkText, ""},
        {"dangling link",
         [&](const std::string& p) { ASSERT_EQ(symlink(dir.file("made").c_str(), p.c_str()), 0); }, symlinkText, ""},
        {"hard link to a file", [&](const std::string& p) { ASSERT_EQ(link(victim.c_str(), p.c_str()), 0); },
         "it has more than one hard link", ""},
        {"FIFO with a reader", [&](const std::string& p) { ASSERT_EQ(link(fifo.c_str(), p.c_str()), 0); },
         notRegular, ""},
        {"FIFO without a reader", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); },
         "No such device or address", ""},
        {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0777), 0); }, "Is a directory", ""},
        {"device", [](const std::string& p) { ASSERT_EQ(mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); },
         notRegular, ""},
        {"regular file", [](const std::string& p) { TempDir::write(p, "earlier\n"); }, "", "earlier\n"},
        {"nothing", [](const std::string&) {}, "", ""},
    };
    const mode_t oldMask = umask(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir::write(victim, "keep\n");
        const std::string path = dir.file("client.log");
        ASSERT_NO_FATAL_FAILURE(c.plant(path));
        testing::internal::CaptureStderr();
        {
            FileCustomLog sink(wxString::FromUTF8(path));
            log(sink, wxLOG_Message, "line");
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(TempDir::read(victim), "keep\n");
        EXPECT_FALSE(std::filesystem::exists(dir.file("made")));
        char byte;
        EXPECT_LE(read(reader, &byte, 1), 0) << "written through the FIFO";
        if (c.refusal.empty()) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(maskTimes(TempDir::read(path)),
                      c.before + timeStamp + "INFO  :Log Started\n" + timeStamp + "INFO  :line\n");
            struct stat st {};
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.before.empty() ? 0600u : 0666u); // an existing file keeps its mode
        } else {
            EXPECT_EQ(err, "The log file " + path + " cannot be opened (" + c.refusal + ")\n");
        }
        std::filesystem::remove_all(path);
    }
    umask(oldMask);
    close(reader);
}

// "CLEAR LOG" empties the file the sink holds; the name is not opened again,
// so a link put at it meanwhile leads nowhere.
TEST_F(LogSinkTest, FileClearEmptiesTheHeldFileAndNeverReopensTheName)
{
    const std::string path = dir.file("client.log");
    const std::string held = dir.file("held");
    const std::string victim = dir.file("victim");
    TempDir::write(victim, "keep\n");
    FileCustomLog sink(wxString::FromUTF8(path));
    log(sink, wxLOG_Message, "before");
    // The sink's file under a second name; a link at the log path instead.
    ASSERT_EQ(link(path.c_str(), held.c_str()), 0);
    const std::string planted = dir.file("planted");
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    ASSERT_EQ(rename(planted.c_str(), path.c_str()), 0);

    clear();
    log(sink, wxLOG_Message, "after");
    EXPECT_EQ(TempDir::read(victim), "keep\n");
    EXPECT_EQ(maskTimes(TempDir::read(held)), timeStamp + "INFO  :Log Started\n" + timeStamp + "INFO  :after\n");
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(LogSinkTest, MemoryKeepsBoundedRecordsAndAnnouncesEach)
{
    EventRecorder added(ThreadEventId::LogItemAdded);
    EventRecorder cleared(ThreadEventId::LogCleared, false);
    MemoryCustomLog sink(3);
    for (int i = 1; i <= 5; ++i)
        log(sink, i == 5 ? wxLOG_Error : wxLOG_Message, wxString::Format("record %d", i));
    bus.drain();
    EXPECT_EQ(added.count, 5);
    ASSERT_EQ(added.itemTexts.size(), 5u);
    EXPECT_EQ(added.itemTexts[4], "record 5");

    const auto items = sink.items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].message, "record 3");
    EXPECT_EQ(items[2].message, "record 5");
    EXPECT_EQ(items[2].level, static_cast<wxLogLevel>(wxLOG_Error));

    clear();
    bus.drain();
    EXPECT_TRUE(sink.items().empty());
    EXPECT_EQ(cleared.count, 1);
}

class FakeSystemLog : public SystemLog {
public:
    void open(const char* identity, int option, int facility) override
    {
        opened.push_back(std::string(identity) + "/" + std::to_string(option) + "/" + std::to_string(facility));
    }
    void write(int priority, const char* text) override { records.emplace_back(priority, text); }
    void runCommand(const std::string& command) override { commands.push_back(command); }

    std::vector<std::string> opened;
    std::vector<std::pair<int, std::string>> records;
    std::vector<std::string> commands;
};

TEST_F(LogSinkTest, SystemLogGetsEveryLevelAtAlertAndIgnoresClear)
{
    FakeSystemLog fake;
    PosixEventLog sink(fake, false);
    ASSERT_EQ(fake.opened.size(), 1u);
    EXPECT_EQ(fake.opened[0], "Morvalent Connector/" + std::to_string(LOG_CONS) + "/0");
    log(sink, wxLOG_Error, "an error %s");
    log(sink, wxLOG_Message, "a message");
    clear();
    ASSERT_EQ(fake.records.size(), 2u);
    EXPECT_EQ(fake.records[0], std::make_pair(LOG_ALERT, std::string("an error %s")));
    EXPECT_EQ(fake.records[1], std::make_pair(LOG_ALERT, std::string("a message")));
    EXPECT_TRUE(fake.commands.empty());
}

TEST_F(LogSinkTest, AndroidLogToolGetsTextThatTheShellDoesNotInterpret)
{
    FakeSystemLog fake;
    PosixEventLog sink(fake, true);
    log(sink, wxLOG_Message, "plain");
    ASSERT_EQ(fake.commands.size(), 1u);
    EXPECT_EQ(fake.commands[0], "/system/bin/log -p i -t tazclient 'plain'");
    EXPECT_TRUE(fake.records.empty());

    const std::string marker = dir.file("ran");
    const std::string hostile[] = {
        "a; touch " + marker, "it's $(touch " + marker + ") `touch " + marker + "`", "'; touch " + marker + "; '",
        "\"$HOME\" \\ | & > " + marker, ""};
    for (const std::string& text : hostile) {
        SCOPED_TRACE(text);
        FILE* shell = popen(("printf '%s' " + PosixEventLog::shellQuote(text)).c_str(), "r");
        ASSERT_NE(shell, nullptr);
        std::string echoed;
        char buffer[256];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, shell)) > 0)
            echoed.append(buffer, n);
        pclose(shell);
        EXPECT_EQ(echoed, text);
        struct stat st {};
        EXPECT_NE(stat(marker.c_str(), &st), 0) << "the shell ran part of the text";
    }
}

// Every sink writes a record's text bounded and without raw control bytes:
// escaped as the outside-text filter shows them, the record's own line feeds
// and tabs kept.
TEST_F(LogSinkTest, EverySinkWritesRecordsBoundedAndWithControlCharactersEscaped)
{
    const wxString hostile = wxString::FromUTF8("getaddrinfo failed for ev\x1b]0;x\x07il\x1b[2J\r, two\nlines\tand\x7f");
    const std::string shown = "getaddrinfo failed for ev\\x1b]0;x\\x07il\\x1b[2J\\x0d, two\nlines\tand\\x7f";
    const wxString huge = wxString(wxUniChar('h'), 1024 * 1024);
    const std::string mark = " [... cut, 1048576 bytes]";
    const std::string cut = std::string(kLogRecordBytes - mark.size(), 'h') + mark;

    const std::string path = dir.file("client.log");
    {
        FileCustomLog sink(wxString::FromUTF8(path));
        log(sink, wxLOG_Warning, hostile);
        log(sink, wxLOG_Message, huge);
    }
    const std::string file = maskTimes(TempDir::read(path));
    EXPECT_TRUE(file == timeStamp + "INFO  :Log Started\n" + timeStamp + "WARN  :" + shown + "\n" + timeStamp +
                            "INFO  :" + cut + "\n")
        << file.size() << " bytes: " << file.substr(0, 200);

    EventRecorder added(ThreadEventId::LogItemAdded);
    MemoryCustomLog memory(10);
    log(memory, wxLOG_Message, hostile);
    log(memory, wxLOG_Message, huge);
    bus.drain();
    ASSERT_EQ(memory.items().size(), 2u);
    EXPECT_EQ(std::string(memory.items()[0].message.utf8_str()), shown);
    EXPECT_TRUE(std::string(memory.items()[1].message.utf8_str()) == cut);
    ASSERT_EQ(added.itemTexts.size(), 2u);
    EXPECT_EQ(std::string(added.itemTexts[0].utf8_str()), shown);
    EXPECT_EQ(added.itemTexts[1].length(), kLogRecordBytes);

    FakeSystemLog fake;
    PosixEventLog system(fake, false);
    log(system, wxLOG_Message, hostile);
    log(system, wxLOG_Message, huge);
    ASSERT_EQ(fake.records.size(), 2u);
    EXPECT_EQ(fake.records[0].second, shown);
    EXPECT_TRUE(fake.records[1].second == cut);

    FakeSystemLog androidLog;
    PosixEventLog android(androidLog, true);
    log(android, wxLOG_Message, hostile);
    ASSERT_EQ(androidLog.commands.size(), 1u);
    EXPECT_EQ(androidLog.commands[0], "/system/bin/log -p i -t tazclient " + PosixEventLog::shellQuote(shown));
}

// Every sink writes a record's text in UTF-8, whatever the locale: in the C
// and POSIX locales, C.UTF-8 and a Latin-1 locale, a hub's message in German
// and Japanese reaches the file, the memory log, the system log and the
// Android log tool as the same bytes; a right-to-left override is escaped.
TEST_F(LogSinkTest, EverySinkWritesUtf8WhateverTheLocale)
{
    const std::string words = "Gr\xC3\xBC\xC3\x9F" "e aus M\xC3\xBCnchen: \xC3\x9C" "berdisk-\xCE\xA9-\xE6\x97\xA5\xE6\x9C\xAC ";
    const std::string text = words + "\xE2\x80\xAE" "fdp.exe";
    const std::string shown = words + "\\u202e" "fdp.exe";
    const bool latin1 = TestLocales::makeLatin1(dir.path());
    std::vector<std::string> locales = {"C", "POSIX", "C.UTF-8"};
    if (latin1)
        locales.push_back(TestLocales::latin1Name);
    int tried = 0;
    for (const std::string& name : locales) {
        SCOPED_TRACE(name);
        TestLocales::Scoped locale(name, name == TestLocales::latin1Name ? dir.path() : "");
        if (!locale.ok())
            continue;
        ++tried;
        const wxString record = wxString::FromUTF8(text.data(), text.size());

        const std::string path = dir.file("client-" + std::to_string(tried) + ".log");
        {
            FileCustomLog sink(wxString::FromUTF8(path));
            log(sink, wxLOG_Warning, record);
        }
        EXPECT_EQ(maskTimes(TempDir::read(path)),
                  timeStamp + "INFO  :Log Started\n" + timeStamp + "WARN  :" + shown + "\n");

        MemoryCustomLog memory(10);
        log(memory, wxLOG_Message, record);
        ASSERT_EQ(memory.items().size(), 1u);
        EXPECT_EQ(std::string(memory.items()[0].message.utf8_str()), shown);

        FakeSystemLog fake;
        PosixEventLog system(fake, false);
        log(system, wxLOG_Message, record);
        ASSERT_EQ(fake.records.size(), 1u);
        EXPECT_EQ(fake.records[0].second, shown);

        FakeSystemLog androidLog;
        PosixEventLog android(androidLog, true);
        log(android, wxLOG_Message, record);
        ASSERT_EQ(androidLog.commands.size(), 1u);
        EXPECT_EQ(androidLog.commands[0], "/system/bin/log -p i -t tazclient '" + shown + "'");
    }
    EXPECT_GE(tried, 2);
    bus.drain();
}

// Collects the records that reach the active target.
class CapturingLog : public wxLog {
public:
    std::vector<std::pair<wxLogLevel, wxString>> records;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override
    {
        records.emplace_back(level, msg);
    }
};

TEST_F(LogSinkTest, ConsoleControllerLogsEveryBoxVerbatimAtMessageLevel)
{
    CapturingLog capture;
    wxLog* previous = wxLog::SetActiveTarget(&capture);
    {
        ConsoleController controller(nullptr, "OSEventLog", nullptr, false);
        controller.start();
        EventBus::post(ThreadEventId::DisplayMessageBox, std::make_unique<MessageBoxEvent>("Device %s 100%", 516));
        EventBus::post(ThreadEventId::DisplayMessageBox, std::make_unique<MessageBoxEvent>("a warning", 260));
        EventBus::post(ThreadEventId::DisplayMessageBox, std::make_unique<MessageBoxEvent>("some info", 2052));
        bus.drain();
        controller.stop();
    }
    // Unbound with the controller: this one reaches nobody.
    EventBus::post(ThreadEventId::DisplayMessageBox, std::make_unique<MessageBoxEvent>("after", 516));
    bus.drain();
    wxLog::SetActiveTarget(previous);

    ASSERT_EQ(capture.records.size(), 3u);
    EXPECT_EQ(capture.records[0].second, "Device %s 100%");
    EXPECT_EQ(capture.records[1].second, "a warning");
    EXPECT_EQ(capture.records[2].second, "some info");
    for (const auto& record : capture.records)
        EXPECT_EQ(record.first, static_cast<wxLogLevel>(wxLOG_Message));
}

} // namespace
