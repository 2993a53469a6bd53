#pragma once
// Reading the small text files of /proc. A process can end while one of its
// files is read, and the read then fails (ESRCH); that must end the read,
// not the program, so these files are read with plain system calls rather
// than file streams (whose buffer throws on a failed read).

#include <string>

namespace rook::platform {

// Everything read from the file until its end or the first error; the empty
// text when it cannot be opened.
std::string read_proc_file(const std::string& path);

}  // namespace rook::platform
