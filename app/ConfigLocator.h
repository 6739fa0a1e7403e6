#pragma once

// Chooses and opens the configuration file. Three layouts, in this order:
//  1. a file named on the command line: read and written;
//  2. tazu.ini beside the executable: read as the system-wide layer, every
//     write goes to the per-user dot-file named after the application;
//  3. $HOME/.tazu (read and written) over /etc/tazu.conf (read only).
// A UTF-8 byte-order mark does not make the text's decoding stricter, values are
// never expanded, and a file that cannot be read is never written over. A file
// named on the command line that another user owns, or that a link of another
// user's leads to, is neither read nor written. A group written more than once
// in a file is read as one (a key's last line wins) and written back as one. A flush
// replaces the written file whole (see DurableFile): it is never missing or
// half written; it keeps its mode and owner (a new file is 0600), and a link to
// it (of root's or the client's user) is written through.

#include "core/DurableFile.h"

#include <wx/fileconf.h>
#include <wx/string.h>

#include <memory>
#include <vector>

struct ConfigChoice {
    std::unique_ptr<wxFileConfig> config;
    wxString path;    // full path of the file named or found (empty in layout 3)
    wxString logText; // the line that says which file is used
    // One line for each file that exists but cannot be read (which, and why).
    // Such a file is never written: the changes of this run are not saved to it.
    std::vector<wxString> problems;
};

class ConfigLocator {
public:
    // configOption: the value of the command-line option (empty when absent).
    // executablePath: full path of the running executable.
    // perUserName: the application name whose dot-file takes the writes in
    // layout 2; empty lets wxWidgets derive it from the running application.
    // calls: what the configuration's flushes replace the file with.
    static ConfigChoice open(const wxString& configOption, const wxString& executablePath,
                             const wxString& perUserName = wxEmptyString,
                             DurableFile::Calls& calls = DurableFile::systemCalls());

    // Why the file named on the command line could not be kept: its folder is
    // missing or cannot be written, the path names a directory or another node
    // that is not a regular file, or the file or a link to it is another
    // user's (named). Empty when it can be (a missing file is created by the
    // first write). The text names the full path.
    static wxString refusal(const wxString& configOption);
};
