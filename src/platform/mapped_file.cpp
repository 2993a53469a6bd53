/*
 * Opens a file, checks it through the open descriptor and maps it whole; the object then owns the
 * mapping and unmaps it once. Moving passes that ownership on and leaves the source empty.
 */
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <utility>

#include "platform/file_io.h"
#include "platform/unique_fd.h"

namespace rook::platform {

Result<MappedFile, std::error_code> MappedFile::open_at(int dir_fd, const char* relative,
                                                        std::size_t max_bytes) {
    // Never opened so as to wait on a FIFO.
    UniqueFd fd(::openat(dir_fd, relative, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
        // With O_NOFOLLOW, open reports a link in the last component as ELOOP.
        if (errno == ELOOP) return err_of(make_error_code(FileRefusal::SymbolicLink));
        return err_of(last_error());
    }
    struct stat st {};
    // Examining the descriptor rather than the path ensures that the checked file is the one
    // mapped, even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return err_of(last_error());
    if (!S_ISREG(st.st_mode)) return err_of(make_error_code(FileRefusal::NotRegular));
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > max_bytes) return err_of(make_error_code(FileRefusal::TooLarge));
    MappedFile mapped;
    // mmap rejects a zero length, so an empty file succeeds without a mapping and bytes() is an
    // empty view.
    if (size == 0) return mapped;
    // The mapping remains valid after the descriptor is closed.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (data == MAP_FAILED) return err_of(last_error());
    mapped.data_ = data;
    mapped.size_ = size;
    return mapped;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        if (data_ != nullptr) ::munmap(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace rook::platform
