// Whole-file writes of secrets: readable by the owner only, never seen half
// written. Shared by the emulator's state file and the CLI's login records.
#ifndef TARVO_EMULATOR_PRIVATE_FILE_H
#define TARVO_EMULATOR_PRIVATE_FILE_H

#include <string>
#include <system_error>

namespace emulator {

// Replaces `path` with `content`: written to a new temporary file in the same
// folder, created with mode 0600 whatever the umask, flushed to disk, then
// renamed over `path`. On failure the old file is untouched, the temporary
// file is removed and the error says why (the caller names `path`).
std::error_code writePrivateFile(const std::string& path, const std::string& content);

}  // namespace emulator

#endif  // TARVO_EMULATOR_PRIVATE_FILE_H
