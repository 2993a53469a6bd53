// Linked into the program only when it is linked statically, together with
// the linker option `--wrap=dlopen`. SQLite's unix layer can load extension
// libraries through dlopen; this program never enables that, and a static
// program cannot load shared libraries safely anyway. Wrapping the call
// keeps the C library's dlopen (and its warning about static programs) out
// of the link: a request to load a library fails as if it were not found.

extern "C" void* __wrap_dlopen(const char* /*file*/, int /*mode*/) {
    return nullptr;
}
