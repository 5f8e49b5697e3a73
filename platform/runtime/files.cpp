/*
 * Reads a file whole, and replaces one by writing a temporary file beside it and renaming that
 * over the target. Failures come back as an empty optional or false, without a reason.
 */
#include "runtime/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/text.h"

namespace Platform {
namespace {

bool writeAll(int file, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(file, bytes.data(), bytes.size());
        // An interrupted call is retried and a short write goes on with the rest. A write of zero
        // bytes counts as failure, or the loop might never end.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes = bytes.subspan(size_t(written));
    }
    return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> readFile(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) return std::nullopt;
    std::vector<uint8_t> bytes(size);
    std::ifstream file(path, std::ios::binary);
    // Fails if the file has shrunk since its size was taken. An empty file gives an empty vector,
    // not nullopt.
    if (!file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size))) return std::nullopt;
    return bytes;
}

bool replaceFile(const std::string& path, std::span<const uint8_t> contents) {
    static std::atomic<unsigned> serial{0};
    // The process id and serial number keep concurrent writers apart. Staying in the target's
    // folder keeps the rename within one file system, which makes it atomic.
    const std::string temporary = path + format(".%d.%u.tmp", getpid(), serial++);
    const int file = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file < 0) return false;
    // The data is flushed before the rename, so that the final name does not come to stand for
    // unwritten contents.
    const bool written = writeAll(file, contents) && fsync(file) == 0;
    // Close comes first in the condition so that the file is closed even when writing failed.
    if (close(file) == 0 && written && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
    unlink(temporary.c_str());
    return false;
}

}  // namespace Platform
