// Atomic owner-only file replacement (temporary file, fsync, rename).
#include "emulator/private_file.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace emulator {
namespace {

// errno, or EIO when a call failed without setting it (a write of 0 bytes).
std::error_code lastError() { return std::error_code(errno != 0 ? errno : EIO, std::generic_category()); }

#ifndef _WIN32
// Writes all of `content`, across short writes and interruptions.
bool writeAll(int fd, const std::string& content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The rename itself is made durable by syncing the folder; a folder that
// cannot be opened for that still holds a whole file, so it is not an error.
void syncFolder(const std::string& path) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}
#endif

}  // namespace

std::error_code writePrivateFile(const std::string& path, const std::string& content) {
#ifndef _WIN32
    std::string partial = path + ".tmp-XXXXXX";
    // mkstemp creates the file 0600 (O_EXCL), so the secret is never readable by others.
    const int fd = ::mkstemp(&partial[0]);
    if (fd < 0) return lastError();
    std::error_code error;
    if (::fchmod(fd, 0600) != 0 || !writeAll(fd, content) || ::fsync(fd) != 0) error = lastError();
    if (::close(fd) != 0 && !error) error = lastError();
    if (!error && std::rename(partial.c_str(), path.c_str()) != 0) error = lastError();
    if (error) {
        std::remove(partial.c_str());
        return error;
    }
    syncFolder(path);
    return {};
#else
    const std::string partial = path + ".tmp";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << content;
        out.close();
        if (!out) {
            const std::error_code error = lastError();
            std::remove(partial.c_str());
            return error;
        }
    }
    std::error_code error;
    std::filesystem::rename(partial, path, error);
    if (error) std::remove(partial.c_str());
    return error;
#endif
}

}  // namespace emulator
