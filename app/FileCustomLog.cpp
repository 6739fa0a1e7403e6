/*
 * Writes log records to a file that is opened once at construction and kept open. Each record gets
 * a time, a level tag and the text, and is written as UTF-8 and flushed at once. If the open
 * fails, the reason goes to stderr and to a message box event, and records are dropped until a
 * clear opens the name again. A clear of an open file truncates the held descriptor in place and
 * writes a new start line.
 */
#include "app/FileCustomLog.h"

#include "core/EventBus.h"
#include "core/EventPayloads.h"
#include "app/PrivateFile.h"

#include <wx/datetime.h>
#include <wx/defs.h>
#include <wx/textfile.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {
wxString now() { return wxDateTime::Now().Format("%H:%M:%S"); }
} // namespace

FileCustomLog::FileCustomLog(const wxString& path)
    : fileName_(path), eol_(wxTextFile::GetEOL(wxTextFileType_Unix))
{
    openLogFile();
}

FileCustomLog::~FileCustomLog() { closeLogFile(); }

// Every level other than these three, such as wxLOG_Message or wxLOG_Debug, falls to the INFO tag.
wxString FileCustomLog::levelTag(wxLogLevel level)
{
    switch (level) {
    case wxLOG_FatalError:
        return "FATAL :";
    case wxLOG_Error:
        return "ERROR :";
    case wxLOG_Warning:
        return "WARN  :";
    default:
        return "INFO  :";
    }
}

void FileCustomLog::openLogFile()
{
    std::string why;
    UniqueFd fd = PrivateFile::openForAppend(std::string(fileName_.utf8_str()), why);
    if (!fd.valid()) {
        // An unopened wxFile keeps file_ non-null, but isOpen stays false, so writeRecord drops
        // records until a clear succeeds in opening the name.
        file_ = std::make_unique<wxFile>();
        const wxString text = wxString::Format("The log file %s cannot be opened (%s)", fileName_,
                                               wxString::FromUTF8(why.c_str()));
        // The box is shown only once the main loop runs; say it where the user sees it now.
        std::fprintf(stderr, "%s\n", static_cast<const char*>(text.utf8_str()));
        std::fflush(stderr);
        EventBus::post(ThreadEventId::DisplayMessageBox,
                       std::make_unique<MessageBoxEvent>(text, wxOK | wxICON_ERROR));
        return;
    }
    // The descriptor leaves UniqueFd and is handed to wxFile, so only wxFile closes it.
    file_ = std::make_unique<wxFile>(fd.release());
    writeStartLine();
}

void FileCustomLog::writeStartLine()
{
    file_->Write(wxString::Format("%s %s%s%s", now(), "INFO  :", "Log Started", eol_), wxConvUTF8);
    file_->Flush();
}

void FileCustomLog::closeLogFile()
{
    if (file_ && file_->IsOpened())
        file_->Close();
    file_.reset();
}

// The record info is ignored; only the level and text are written.
void FileCustomLog::writeRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&)
{
    if (!isOpen())
        return;
    file_->Write(now() + " ", wxConvUTF8);
    file_->Write(levelTag(level), wxConvUTF8);
    file_->Write(msg, wxConvUTF8);
    file_->Write(eol_, wxConvUTF8);
    file_->Flush();
}

void FileCustomLog::handleClearLog(wxThreadEvent&)
{
    if (!isOpen()) {
        // With no file held, the name is opened again for append rather than truncated; a
        // successful open writes its own start line.
        openLogFile();
        return;
    }
    // Writes are appends, so the next one lands at the new end.
    if (::ftruncate(file_->fd(), 0) != 0) {
        // errno is saved before wxLogError runs, because the logging call may change it.
        const int error = errno;
        wxLogError("The log file %s cannot be cleared, error %lu (%s)", fileName_, static_cast<unsigned long>(error),
                   std::strerror(error));
        return;
    }
    writeStartLine();
}
