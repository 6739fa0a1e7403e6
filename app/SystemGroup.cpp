#include "app/SystemGroup.h"

#include <cerrno>
#include <vector>

#include <grp.h>

namespace {

// Runs one reentrant lookup with a buffer that grows while it is too small.
// The group found, or none with error set (0: no such group).
template <typename Lookup>
std::optional<std::string> lookUp(Lookup lookup, gid_t* id, int& error)
{
    std::vector<char> buffer(4096);
    for (;;) {
        struct group entry;
        struct group* found = nullptr;
        error = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < 1024 * 1024) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (found != nullptr) {
            error = 0;
            if (id != nullptr)
                *id = found->gr_gid;
            return std::string(found->gr_name);
        }
        // The errors that mean "not found" (getgrnam_r(3)).
        if (error == ENOENT || error == ESRCH || error == EBADF || error == EPERM)
            error = 0;
        return std::nullopt;
    }
}

} // namespace

namespace SystemGroup {

std::optional<gid_t> idOf(const std::string& name, int& error)
{
    gid_t id = 0;
    const auto found = lookUp(
        [&name](struct group* entry, char* buffer, std::size_t size, struct group** result) {
            return ::getgrnam_r(name.c_str(), entry, buffer, size, result);
        },
        &id, error);
    return found ? std::optional<gid_t>(id) : std::nullopt;
}

std::optional<std::string> nameOf(gid_t id)
{
    int error = 0;
    return lookUp(
        [id](struct group* entry, char* buffer, std::size_t size, struct group** result) {
            return ::getgrgid_r(id, entry, buffer, size, result);
        },
        nullptr, error);
}

} // namespace SystemGroup
