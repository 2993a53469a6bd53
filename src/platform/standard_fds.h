#pragma once
// The standard descriptors of a process started with some of them closed.

namespace rook::platform {

// Puts the null device, opened read-only, on each of descriptors 0, 1 and
// 2 that is closed: standard input then reads nothing, and a write to
// standard output or error fails (EBADF) as a write to a closed descriptor
// does. Left closed, a number would go to the first file the program
// opens, and what it prints would be written into that file. Call first
// thing in main, before anything opens a file. When the null device cannot
// be opened the process ends at once with exit code 1.
void occupy_closed_standard_fds();

}  // namespace rook::platform
