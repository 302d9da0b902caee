#pragma once
// Whole-file reads with a size limit, keeping apart a failure to open the
// file from a failure while reading it, and telling whether other users can
// reach the file (for files that hold secrets).

#include <cstddef>
#include <filesystem>
#include <string>

#include "qel-core/error.hpp"

namespace qel::client {

enum class FileReadStage { Open, Read };

struct FileContents {
  std::string bytes;
  // Group or others have some access to the file.
  bool shared_with_others = false;
};

// Only regular files are read: anything else (a FIFO, a device, a socket)
// fails at the open stage with "not a regular file", without blocking.
// The error's root holds the FileReadStage; its text is the system's text,
// or "the file is larger than {} bytes".
Result<FileContents> read_file_limited(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace qel::client
