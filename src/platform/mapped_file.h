#pragma once
// A regular file mapped read-only into memory. Its bytes are the kernel's
// cached pages of the file, mapped in one call: reading a large file this
// way allocates and clears no memory of the process, which on some
// machines costs more than the read itself.
//
// A file cut short by another process while it is mapped ends this process
// with SIGBUS at the first read past the new end: map only files whose
// writers replace them whole (by a rename), never cut or rewrite them in
// place.

#include <cstddef>
#include <string_view>
#include <system_error>

#include "platform/result.h"

namespace rook::platform {

class MappedFile {
  public:
    // Maps `relative` under the open directory `dir_fd` when it is a regular
    // file of at most `max_bytes` bytes (a symbolic link in the last
    // component refused). Errors: the open's or the map's, FileRefusal's
    // NotRegular, SymbolicLink or TooLarge.
    static Result<MappedFile, std::error_code> open_at(int dir_fd, const char* relative,
                                                       std::size_t max_bytes);

    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    // The file's bytes as they were when it was mapped; valid while this
    // object lives.
    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

  private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace rook::platform
