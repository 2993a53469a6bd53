#pragma once
// The command-line library, included without the standard streams' start-up.
//
// CLI11 includes <iostream> for App::exit and for its notices about
// deprecated and retired options. This program calls neither (it renders
// every refusal and help text itself and declares no such option), but with
// GCC's library every file that includes <iostream> constructs the eight
// standard streams and their locales when the process starts: about 46,000
// instructions in every run, the hooks' included, which is a third of what
// starting a process costs. So the library is included here with <iostream>
// marked as read and only the four stream declarations it names.
//
// Nothing in the program may write to std::cout and its kin: it writes with
// stdio. A file that includes <iostream> itself (the tests do, through
// GoogleTest) brings the start-up back for the whole executable.

#include <istream>
#include <ostream>

#if defined(__GLIBCXX__) && !defined(_GLIBCXX_IOSTREAM)
#define _GLIBCXX_IOSTREAM 1
namespace std {
extern istream cin;
extern ostream cout;
extern ostream cerr;
extern ostream clog;
}  // namespace std
#endif

#include <CLI/CLI.hpp>
