/*
 * Tests ConfigLocator::open, which picks the configuration from a named path, from a tazu.ini
 * beside the executable layered under a per-user dot-file in HOME, or from a dot-file in HOME
 * alone. It returns a ConfigChoice with the chosen path, the text to log, any problems and the
 * config object a Configuration then takes over. Reads of absent keys record their defaults, and
 * writes and flush save them, so the tests read the files back to see what reached disk. Further
 * cases cover byte order marks and Latin-1 text, undecodable files, files or links owned by
 * another user, leftovers of interrupted saves and the path named in parse messages.
 */
#include "app/ConfigLocator.h"
#include "core/Configuration.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Points HOME at a temporary directory for the test's life.
class ConfigLocatorTest : public ::testing::Test {
protected:
    ConfigLocatorTest()
    {
        // Remembers whether HOME was set at all, so the destructor can unset it rather than set it
        // to an empty string.
        const char* old = std::getenv("HOME");
        hadHome_ = old != nullptr;
        if (hadHome_)
            oldHome_ = old;
        // Every lookup of a per-user file under HOME now lands in the test's own directory.
        setenv("HOME", home.path().c_str(), 1);
    }
    ~ConfigLocatorTest() override
    {
        if (hadHome_)
            setenv("HOME", oldHome_.c_str(), 1);
        else
            unsetenv("HOME");
    }

    // wx is initialised before the TempDirs and stays so until they are gone, since members are
    // destroyed in reverse order.
    wxInitializer init;
    TempDir home;
    TempDir exeDir;
    // Only the path is formed; open uses it to find the executable's directory, and no file needs
    // to exist there.
    std::string executable() const { return exeDir.file("tazclient"); }

private:
    bool hadHome_ = false;
    std::string oldHome_;
};

TEST_F(ConfigLocatorTest, NamedFileIsReadAndWrittenAndRecordsDefaults)
{
    const std::string path = exeDir.file("named.ini");
    TempDir::write(path, "[General]\nAutoFind=0\n");
    // A named file becomes the path, and the log text says "Using config at" with it.
    ConfigChoice choice = ConfigLocator::open(wxString::FromUTF8(path), executable(), "tazclient");
    EXPECT_EQ(choice.path, wxString::FromUTF8(path));
    EXPECT_EQ(choice.logText, "Using config at " + wxString::FromUTF8(path));
    {
        // The scope ends the Configuration before the file is read back.
        Configuration config(std::move(choice.config));
        EXPECT_FALSE(config.readBool("/General/AutoFind", true));
        // CompressionLimit is absent from the file, so its default 384 is read and, after flush,
        // written under [Transport].
        EXPECT_EQ(config.readNumber(ConfigKeys::CompressionLimit), 384);
        config.flush();
    }
    const std::string text = TempDir::read(path);
    EXPECT_NE(text.find("AutoFind=0"), std::string::npos);
    EXPECT_NE(text.find("[Transport]\nCompressionLimit=384"), std::string::npos) << text;
}

TEST_F(ConfigLocatorTest, RelativeNamedFileIsMadeAbsoluteAgainstWorkingDirectory)
{
    char* previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(exeDir.path().c_str()), 0);
    // The relative name is resolved against the working directory at the time of open, so the
    // directory is restored right after, before any assertion can return early.
    ConfigChoice choice = ConfigLocator::open("sub/../settings.ini", executable(), "tazclient");
    ASSERT_EQ(chdir(previous), 0);
    std::free(previous);
    // "sub/../settings.ini" from exeDir yields exeDir/settings.ini, though neither sub nor the
    // file exists.
    EXPECT_EQ(choice.path, wxString::FromUTF8(exeDir.file("settings.ini")));
}

TEST_F(ConfigLocatorTest, IniBesideExecutableIsReadOnlyLayerUnderUserDotFile)
{
    // tazu.ini beside the executable sets AutoFind and ReverseLookup, and .tazclient, named after
    // the program, overrides ReverseLookup.
    const std::string ini = exeDir.file("tazu.ini");
    const std::string iniText = "[General]\nAutoFind=0\nReverseLookup=1\n";
    TempDir::write(ini, iniText);
    TempDir::write(home.file(".tazclient"), "[General]\nReverseLookup=0\n");

    ConfigChoice choice = ConfigLocator::open(wxEmptyString, executable(), "tazclient");
    // The path reported is the .ini, yet the write below lands in .tazclient and the .ini keeps
    // its bytes.
    EXPECT_EQ(choice.path, wxString::FromUTF8(ini));
    EXPECT_EQ(choice.logText, "Found config in executable path, using " + wxString::FromUTF8(ini));
    {
        Configuration config(std::move(choice.config));
        EXPECT_FALSE(config.readBool("/General/AutoFind", true));      // from the .ini
        EXPECT_FALSE(config.readBool("/General/ReverseLookup", false)); // the dot-file hides the .ini
        config.write("/General/AutoFind", true);
    }
    EXPECT_EQ(TempDir::read(ini), iniText);
    EXPECT_NE(TempDir::read(home.file(".tazclient")).find("AutoFind=1"), std::string::npos);
}

TEST_F(ConfigLocatorTest, WithoutNamedFileOrIniUsesDotTazuInHome)
{
    // With no named file and no .ini, path is empty and the per-user file is .tazu in HOME, where
    // flush records the default AutoRefreshLookupPeriod of 30.
    ConfigChoice choice = ConfigLocator::open(wxEmptyString, executable(), "tazclient");
    EXPECT_EQ(choice.path, wxString());
    EXPECT_EQ(choice.logText, "Using config at " + wxString::FromUTF8(home.file(".tazu")));
    {
        Configuration config(std::move(choice.config));
        EXPECT_EQ(config.readNumber(ConfigKeys::AutoRefreshLookupPeriod), 30);
        config.flush();
    }
    EXPECT_NE(TempDir::read(home.file(".tazu")).find("AutoRefreshLookupPeriod=30"), std::string::npos);
}

} // namespace

namespace {

// The UTF-8 byte order mark.
const std::string bom = "\xEF\xBB\xBF";

TEST_F(ConfigLocatorTest, FileWithByteOrderMarkReadsAsTheSameTextWithoutOne)
{
    struct Case {
        const char* name;
        std::string text;
        const char* hubs; // the value then read, in UTF-8
    };
    const std::vector<Case> cases = {
        {"Latin-1 byte in a value", "[General]\nAutoFind=0\n[Settings]\nManualHubs=caf\xE9:1\n", "caf\xC3\xA9:1"},
        {"Latin-1 byte in a comment", "; r\xE9glages\n[General]\nAutoFind=0\n[Settings]\nManualHubs=a:1\n", "a:1"},
        {"UTF-8", "[General]\nAutoFind=0\n[Settings]\nManualHubs=caf\xC3\xA9:1\n", "caf\xC3\xA9:1"},
        {"a mark alone", "", ""},
    };
    // Each text is tried with and without the mark; both must read the same values with no
    // problems reported.
    for (const Case& c : cases) {
        for (const bool marked : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (marked ? ", with a mark" : ", without a mark"));
            const std::string path = exeDir.file("named.ini");
            const std::string bytes = (marked ? bom : std::string()) + c.text;
            TempDir::write(path, bytes);
            ConfigChoice choice = ConfigLocator::open(wxString::FromUTF8(path), executable(), "tazclient");
            // The message is streamed only when the expectation fails, that is when problems has
            // an entry.
            EXPECT_TRUE(choice.problems.empty()) << choice.problems.front();
            {
                Configuration config(std::move(choice.config));
                wxString hubs;
                // readString returns whether the key was present, false only for the empty file.
                // readBool's default is chosen so one expectation serves both: the texts set
                // AutoFind=0, and the empty file yields its default true.
                EXPECT_EQ(config.readString("/Settings/ManualHubs", &hubs), !c.text.empty());
                EXPECT_EQ(hubs.utf8_string(), c.hubs);
                EXPECT_EQ(config.readBool("/General/AutoFind", c.text.empty()), c.text.empty());
                config.flush();
            }
            if (!c.text.empty()) {
                EXPECT_EQ(TempDir::read(path), bytes); // every key was there: nothing to write
            }
        }
    }
}

TEST_F(ConfigLocatorTest, ChangedSettingOfALatinOneFileWithMarkReadsBackTheSame)
{
    const std::string path = exeDir.file("named.ini");
    // A Latin-1 byte in a comment and a value behind a mark; changing one setting must keep the
    // comment's byte as it was.
    TempDir::write(path, bom + "; r\xE9glages\n[General]\nAutoFind=0\n[Settings]\nManualHubs=caf\xE9:1\n");
    {
        Configuration config(ConfigLocator::open(wxString::FromUTF8(path), executable(), "tazclient").config);
        config.write("/General/AutoFind", true);
    }
    const std::string written = TempDir::read(path);
    EXPECT_NE(written.find("; r\xE9glages\n"), std::string::npos) << written; // the comment is kept
    // Reopening reads the changed setting and the value in its UTF-8 form.
    Configuration again(ConfigLocator::open(wxString::FromUTF8(path), executable(), "tazclient").config);
    EXPECT_TRUE(again.readBool("/General/AutoFind", false));
    EXPECT_EQ(again.readString("/Settings/ManualHubs", wxString()).utf8_string(), "caf\xC3\xA9:1");
}

TEST_F(ConfigLocatorTest, FileThatCannotBeReadIsNamedAndNeverWritten)
{
    // UTF-16 as its mark says, but with a lone surrogate: no text can be made of it.
    const char brokenBytes[] = "\xFF\xFE[\0G\0]\0\n\0\0\xD8=\0001\0\n\0";
    // sizeof counts the literal's terminating zero, hence the minus one; the length-taking
    // constructor keeps the embedded zero bytes.
    const std::string broken(brokenBytes, sizeof brokenBytes - 1);
    struct Case {
        const char* name;
        std::string ini;   // beside the executable (read only); empty: none
        std::string named; // the file named on the command line; empty: none
        std::string dot;   // the per-user file under the .ini
        std::string brokenFile;
        bool written;  // the broken file is the one that takes the writes
        bool autoFind; // as read: the .ini says 0 when it can be read
    };
    // The cases put the undecodable bytes in the named file, in .tazclient under a readable .ini,
    // and in the .ini itself. Only when the broken file is the one written does the message add
    // that changes are not saved; with the .ini broken, writes still go to .tazclient.
    const std::vector<Case> cases = {
        {"named file", "", "named.ini", "", "named.ini", true, true},
        {"per-user file under the .ini", "tazu.ini", "", ".tazclient", ".tazclient", true, false},
        {".ini beside the executable", "tazu.ini", "", "", "tazu.ini", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir exe;
        // Each case writes a fresh .tazclient and removes it at the end, so one case's writes do
        // not reach the next.
        TempDir::write(home.file(".tazclient"), "[General]\nReverseLookup=1\n");
        const std::string ini = exe.file("tazu.ini");
        if (!c.ini.empty())
            TempDir::write(ini, "[General]\nAutoFind=0\n");
        // When the case names .tazclient, the broken bytes replace the one written just above.
        const std::string brokenPath = c.brokenFile == ".tazclient" ? home.file(".tazclient") : exe.file(c.brokenFile);
        TempDir::write(brokenPath, broken);
        const std::string named = c.named.empty() ? std::string() : exe.file(c.named);

        ConfigChoice choice = ConfigLocator::open(wxString::FromUTF8(named), exe.file("tazclient"), "tazclient");
        ASSERT_EQ(choice.problems.size(), 1u);
        const std::string expected =
            "Configuration file " + brokenPath + " cannot be read (its text cannot be decoded): its settings are not used" +
            (c.written ? ", and changes are not saved to it" : "");
        EXPECT_EQ(choice.problems[0].utf8_string(), expected);
        {
            Configuration config(std::move(choice.config));
            // A broken file gives no settings: AutoFind is the default true unless the readable
            // .ini of the second case gives 0.
            EXPECT_EQ(config.readBool("/General/AutoFind", true), c.autoFind);
            config.write("/General/AutoFind", false);
            // The write and a default recorded by readNumber both give flush something to save, so
            // the broken file is shown untouched even when a save happens.
            config.readNumber(ConfigKeys::PingTimeout);
            config.flush();
        }
        EXPECT_EQ(TempDir::read(brokenPath), broken);
        if (!c.written) { // the writes go to the per-user file as ever
            EXPECT_NE(TempDir::read(home.file(".tazclient")).find("AutoFind=0"), std::string::npos);
        }
        std::remove(home.file(".tazclient").c_str());
    }
}

} // namespace

namespace {

TEST_F(ConfigLocatorTest, TextThatLatinOneCannotHoldIsWrittenSoThatItReadsBack)
{
    const std::string euro = "\xE2\x82\xAC"; // not in Latin-1
    // Without a mark and with one, a value holding a character Latin-1 cannot store must survive a
    // write and a reread.
    for (const std::string& mark : {std::string(), std::string("\xEF\xBB\xBF")}) {
        SCOPED_TRACE(mark.empty() ? "without a mark" : "with a mark");
        const std::string path = exeDir.file("named.ini");
        TempDir::write(path, mark + "; r\xE9glages\n[General]\nAutoFind=0\n[Settings]\nManualHubs=caf\xE9:1\n");
        {
            Configuration config(ConfigLocator::open(wxString::FromUTF8(path), executable(), "tazclient").config);
            config.write("/Settings/ManualHubs", wxString::FromUTF8("caf\xC3\xA9:1," + euro + ":2"));
        }
        Configuration again(ConfigLocator::open(wxString::FromUTF8(path), executable(), "tazclient").config);
        EXPECT_EQ(again.readString("/Settings/ManualHubs", wxString()).utf8_string(), "caf\xC3\xA9:1," + euro + ":2");
        EXPECT_FALSE(again.readBool("/General/AutoFind", true));
        // The file is then saved as UTF-8, so the comment's Latin-1 byte appears in its two-byte
        // UTF-8 form.
        EXPECT_NE(TempDir::read(path).find("; r\xC3\xA9glages\n"), std::string::npos); // the comment, in UTF-8
    }
}

} // namespace

namespace {

// The refusal texts below expect the system to name this uid nobody.
const uid_t nobody = 65534;

// uid_t that the system has no name for.
uid_t namelessUid()
{
    // Scans upward from 4242 for the first uid with no passwd entry, so the refusal has to name
    // the number instead.
    for (uid_t uid = 4242;; ++uid) {
        if (getpwuid(uid) == nullptr)
            return uid;
    }
}

// A file named on the command line that another user owns, or that a link of
// another user's leads to, is refused at the start with its owner named; should
// it be put there after that check, it is still neither read nor written. Root's
// files and links work as ever.
TEST_F(ConfigLocatorTest, NamedFileOrLinkOfAnotherUserIsNeitherReadNorWritten)
{
    const uid_t nameless = namelessUid();
    const std::string text = "[General]\nAutoFind=0\n";
    struct Case {
        const char* name;
        uid_t fileOwner;
        std::vector<uid_t> links; // owners of the links from the named path to the file, in order
        std::string refusal;      // after "cannot be used: "; [N] for link N's path, {} for the file's; empty: used
    };
    const std::vector<Case> cases = {
        {"root's file", 0, {}, ""},
        {"root's link to root's file", 0, {0}, ""},
        {"another user's file", nobody, {}, "it is owned by another user, nobody"},
        {"a file of a uid without a name", nameless, {},
         "it is owned by another user, uid " + std::to_string(nameless)},
        {"another user's link to root's file", 0, {nobody}, "it is a symbolic link owned by another user, nobody"},
        {"root's link to another user's link", 0, {0, nobody},
         "the symbolic link [1] that it leads to is owned by another user, nobody"},
        {"root's link to another user's file", nobody, {0},
         "the file {} that it leads to is owned by another user, nobody"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const std::string file = folder.file("real.ini");
        TempDir::write(file, text);
        ASSERT_EQ(chmod(file.c_str(), 0666), 0);
        // chown and lchown to other owners need privileges, so the test runs as root, and root's
        // files are the accepted ones.
        ASSERT_EQ(chown(file.c_str(), c.fileOwner, c.fileOwner), 0);
        std::string next = file;
        std::vector<std::string> links;
        // Builds the chain from the file outward: the last owner in links gets the link to the
        // file, and link0 becomes the named path. For {0, nobody}, link1, owned by nobody, leads
        // to the file and link0, owned by root, to link1.
        for (size_t i = c.links.size(); i-- > 0;) {
            const std::string link = folder.file("link" + std::to_string(i));
            ASSERT_EQ(symlink(next.c_str(), link.c_str()), 0);
            ASSERT_EQ(lchown(link.c_str(), c.links[i], c.links[i]), 0);
            links.insert(links.begin(), link);
            next = link;
        }
        const std::string named = next;
        std::string refusal = c.refusal;
        // Replaces [N] with link N's path and {} with the file's, so the expected text holds real
        // paths.
        for (size_t i = 0; i < links.size(); ++i) {
            const std::string mark = "[" + std::to_string(i) + "]";
            if (refusal.find(mark) != std::string::npos)
                refusal.replace(refusal.find(mark), mark.size(), links[i]);
        }
        if (refusal.find("{}") != std::string::npos)
            refusal.replace(refusal.find("{}"), 2, file);

        // refusal() gives the check's own sentence, empty when the file is accepted; open words
        // the same reason as a problem of a file that cannot be read.
        EXPECT_EQ(ConfigLocator::refusal(wxString::FromUTF8(named)).utf8_string(),
                  refusal.empty() ? "" : "The configuration file " + named + " cannot be used: " + refusal);
        ConfigChoice choice = ConfigLocator::open(wxString::FromUTF8(named), executable(), "tazclient");
        if (refusal.empty()) {
            EXPECT_TRUE(choice.problems.empty());
        } else {
            ASSERT_EQ(choice.problems.size(), 1u);
            EXPECT_EQ(choice.problems[0].utf8_string(), "Configuration file " + named + " cannot be read (" +
                                                            refusal +
                                                            "): its settings are not used, and changes are not "
                                                            "saved to it");
        }
        {
            Configuration config(std::move(choice.config));
            // A refused file is not read, so AutoFind is the default true; an accepted one gives
            // 0.
            EXPECT_EQ(config.readBool("/General/AutoFind", true), !refusal.empty());
            config.write("/General/ReverseLookup", true);
            config.flush();
        }
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // An accepted file takes the write through the named path; a refused one keeps its text,
        // owner and mode 0666.
        if (refusal.empty()) {
            EXPECT_NE(TempDir::read(named).find("ReverseLookup=1"), std::string::npos);
        } else {
            EXPECT_EQ(TempDir::read(file), text);
            EXPECT_EQ(st.st_uid, c.fileOwner);
            EXPECT_EQ(st.st_mode & 07777, 0666u);
        }
        // Every link keeps its type and owner, so open neither replaced nor re-owned them.
        for (size_t i = 0; i < links.size(); ++i) {
            ASSERT_EQ(lstat(links[i].c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << links[i];
            EXPECT_EQ(st.st_uid, c.links[i]) << links[i];
        }
    }
}

// What saves that were cut short left of the written file (its name, a dot and
// six letters or digits, a regular file of the client's user, beside the file
// that links lead to) is removed at the start; nothing else is.
TEST_F(ConfigLocatorTest, LeftoversOfCutSavesAreRemovedAndNothingElse)
{
    enum class Kind { File, Link, Folder };
    struct Case {
        const char* name;
        const char* entry; // in real/ unless it starts with "named/"
        Kind kind;
        uid_t owner;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"own leftover", "taz.conf.aB3xY9", Kind::File, 0, true},
        {"another own leftover", "taz.conf.000000", Kind::File, 0, true},
        {"another user's file", "taz.conf.nB3xY9", Kind::File, nobody, false},
        {"five characters", "taz.conf.aB3xY", Kind::File, 0, false},
        {"seven characters", "taz.conf.aB3xY9z", Kind::File, 0, false},
        {"a character mkstemp does not use", "taz.conf.aB3-Y9", Kind::File, 0, false},
        {"no dot", "taz.confXaB3xY9", Kind::File, 0, false},
        {"another file's leftover", "other.conf.aB3xY9", Kind::File, 0, false},
        {"the file's name with six characters more", "taz.conf.bak.aB3xY9", Kind::File, 0, false},
        {"a link", "taz.conf.lB3xY9", Kind::Link, 0, false},
        {"a folder", "taz.conf.dB3xY9", Kind::Folder, 0, false},
        {"beside the link, not the file", "named/taz.ini.aB3xY9", Kind::File, 0, false},
    };
    // real/ holds the file that named/taz.ini links to; leftovers count only beside that file, so
    // the entry in named/ must stay.
    TempDir folder;
    ASSERT_EQ(mkdir(folder.file("real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(folder.file("named").c_str(), 0755), 0);
    const std::string file = folder.file("real/taz.conf");
    TempDir::write(file, "[General]\nAutoFind=0\n");
    const std::string named = folder.file("named/taz.ini");
    ASSERT_EQ(symlink(file.c_str(), named.c_str()), 0);
    // The link case points at victim, which must still read "keep" after open, showing no removal
    // went through the link.
    const std::string victim = folder.file("victim");
    TempDir::write(victim, "keep");
    for (const Case& c : cases) {
        const std::string entry = c.entry;
        const std::string path = entry.rfind("named/", 0) == 0 ? folder.file(entry) : folder.file("real/" + entry);
        if (c.kind == Kind::File)
            TempDir::write(path, "half");
        else if (c.kind == Kind::Link)
            ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
        else
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        // lchown changes the entry itself rather than a link's target, so the link case gets an
        // owner of its own.
        ASSERT_EQ(lchown(path.c_str(), c.owner, c.owner), 0);
    }

    ConfigChoice choice = ConfigLocator::open(wxString::FromUTF8(named), executable(), "tazclient");
    EXPECT_TRUE(choice.problems.empty());
    Configuration config(std::move(choice.config));
    EXPECT_FALSE(config.readBool("/General/AutoFind", true));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string entry = c.entry;
        const std::string path = entry.rfind("named/", 0) == 0 ? folder.file(entry) : folder.file("real/" + entry);
        struct stat st {};
        // lstat fails only for removed entries; it does not follow links, so the link case is
        // judged by the link itself.
        EXPECT_EQ(lstat(path.c_str(), &st) != 0, c.removed);
    }
    EXPECT_EQ(TempDir::read(victim), "keep");
}

} // namespace

namespace {

// Keeps the texts logged while it is the active target.
class RecordingLog : public wxLog {
public:
    // previous_ is set from SetActiveTarget, which installs this log and returns the target it
    // replaces; the destructor puts that one back.
    RecordingLog() : previous_(wxLog::SetActiveTarget(this)) {}
    ~RecordingLog() override { wxLog::SetActiveTarget(previous_); }
    std::vector<std::string> texts;

protected:
    // Keeps every message, whatever its level, as UTF-8.
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override
    {
        texts.push_back(msg.utf8_string());
    }

private:
    wxLog* previous_;
};

// The named file is read through the descriptor that was checked; what the
// configuration says about its lines still names it by its path.
TEST_F(ConfigLocatorTest, WhatIsSaidAboutTheNamedFilesLinesNamesItsPath)
{
    const std::string path = exeDir.file("named.ini");
    TempDir::write(path, "[General]\nnot a setting\nAutoFind=0\n");
    std::vector<std::string> texts;
    {
        // The log is active only in this scope, so its texts are copied out before it restores the
        // previous target.
        RecordingLog log;
        ConfigChoice choice = ConfigLocator::open(wxString::FromUTF8(path), executable(), "tazclient");
        Configuration config(std::move(choice.config));
        EXPECT_FALSE(config.readBool("/General/AutoFind", true));
        texts = log.texts;
    }
    ASSERT_EQ(texts.size(), 1u);
    // The bad second line gives exactly one message, and it names the file by its path.
    EXPECT_EQ(texts[0], "file '" + path + "', line 2: '=' expected.");
}

} // namespace
