#pragma once

// The system's groups (getgrnam_r, getgrgid_r), as the command channel names them.

#include <optional>
#include <string>

#include <sys/types.h>

namespace SystemGroup {

// The id of the group with this name. None when there is no such group (error
// 0) or the lookup failed (error is the system's error).
std::optional<gid_t> idOf(const std::string& name, int& error);

// The name of the group with this id; none when the system has no such group.
std::optional<std::string> nameOf(gid_t id);

} // namespace SystemGroup
