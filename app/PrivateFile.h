#pragma once

// Files that root writes at a path that another local user may have prepared
// (a log or reply file in a world-writable folder, the driver-log copy in
// /tmp). A link in the last component is never followed, a file with more
// than one hard link (maybe another user's link to root's file), a file that
// another user owns and a node that is not a regular file are never written (a
// FIFO is not waited for), and a new file is made with mode 0600. There is no
// check before the open that could race it: what was opened is what is looked at.

#include "core/UniqueFd.h"

#include <functional>
#include <string>

#include <sys/types.h>

namespace PrivateFile {

// Opens path for appending, creating a missing file with mode 0600. On
// failure returns no descriptor and sets why to a short reason for the user
// ("it is a symbolic link", "it is not a regular file", "it has more than one
// hard link", "it is owned by another user, NAME", or the system's text).
UniqueFd openForAppend(const std::string& path, std::string& why);

// Writes a new file in place of whatever non-directory stands at path: fill
// writes into a fresh 0600 file beside it, which is synced and then renamed over
// path (DurableFile), so a link or FIFO planted there is replaced, never written
// through. False with
// why set when the file cannot be made or put in place; nothing then remains of
// the fresh file.
bool replace(const std::string& path, const std::function<bool(int fd, std::string& why)>& fill,
             std::string& why);

// Whether a file of this owner may be used: root's, or this process's user's.
bool trustedOwner(uid_t owner);

// "another user, NAME", or "another user, uid N" when the system has no name for it.
std::string otherUser(uid_t owner);

} // namespace PrivateFile
