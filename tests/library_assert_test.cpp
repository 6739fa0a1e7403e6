// wxWidgets' assertions as the client shows them: logged once for each place,
// as an error, with no call stack.

#include "core/LibraryAssert.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <wx/fileconf.h>
#include <wx/init.h>
#include <wx/log.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Every record with its level, while it lives.
class LevelLog : public wxLog {
public:
    LevelLog() : previous_(wxLog::SetActiveTarget(this)) {}
    ~LevelLog() override { wxLog::SetActiveTarget(previous_); }

    std::vector<std::pair<wxLogLevel, std::string>> records()
    {
        wxLog::FlushActive();
        std::lock_guard<std::mutex> guard(lock_);
        return records_;
    }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        records_.emplace_back(level, msg.utf8_string());
    }

private:
    wxLog* previous_;
    std::mutex lock_;
    std::vector<std::pair<wxLogLevel, std::string>> records_;
};

void failHere() { wxFAIL_MSG("a check of this test"); }

TEST(LibraryAssert, EachPlaceIsLoggedOnceAsAnErrorWithoutACallStack)
{
    wxInitializer init;
    const wxAssertHandler_t previous = wxSetAssertHandler(nullptr);
    LibraryAssert::install();
    TempDir dir;
    const std::string path = dir.file("twice.ini");
    TempDir::write(path, "[Settings]\nA=1\n[Settings]\nB=2\n");
    LevelLog log;
    for (int i = 0; i < 3; ++i) {
        // wxFileConfig alone (not as the client opens a file) asserts on the second [Settings].
        wxFileConfig config(wxEmptyString, wxEmptyString, wxString::FromUTF8(path), wxEmptyString,
                            wxCONFIG_USE_LOCAL_FILE);
        config.DisableAutoSave();
        failHere();
    }
    const auto records = log.records();
    wxSetAssertHandler(previous);

    ASSERT_EQ(records.size(), 2u);
    for (const auto& [level, text] : records) {
        SCOPED_TRACE(text);
        EXPECT_EQ(level, wxLOG_Error);
        EXPECT_EQ(text.rfind("wxWidgets assertion failed at ", 0), 0u);
        EXPECT_EQ(text.find('\n'), std::string::npos); // one line: no call stack
    }
    EXPECT_NE(records[0].second.find("fileconf.cpp:"), std::string::npos);
    EXPECT_NE(records[0].second.find("(changing line for a non-root group?)"), std::string::npos);
    EXPECT_NE(records[1].second.find("library_assert_test.cpp:"), std::string::npos);
    EXPECT_NE(records[1].second.find(" in failHere(): "), std::string::npos);
    EXPECT_NE(records[1].second.find("(a check of this test)"), std::string::npos);
}

} // namespace
