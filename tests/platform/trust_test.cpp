/*
 * Checks which paths is_trusted_executable accepts, using real files and modes on disk. A Layout
 * builds a tree that should pass, one test confirms that it does, and another damages a single
 * piece per case and expects a refusal. The last test needs no tree, since its paths name no
 * program file.
 */
#include "platform/trust.h"

#include <sys/stat.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace rook::platform {
namespace {

namespace fs = std::filesystem;

// <tmp>/cache/tyx/1.2.3/rook, every piece owned by this user with 0755
// directories and a 0755 program; each case spoils one piece.
struct Layout {
    // The modes are set explicitly because the umask would otherwise shape them: under 002, new
    // directories come out 0775, which is group-writable.
    Layout() {
        fs::create_directories(version_dir());
        test::write_file(exe(), "#!/bin/sh\n");
        ::chmod(plugin_dir().c_str(), 0755);
        ::chmod(version_dir().c_str(), 0755);
        ::chmod(exe().c_str(), 0755);
    }
    fs::path plugin_dir() const { return dir.path() / "cache" / "tyx"; }
    fs::path version_dir() const { return plugin_dir() / "1.2.3"; }
    fs::path exe() const { return version_dir() / "rook"; }
    test::TempDir dir;
};

TEST(TrustedExecutable, PrivateProgramInPrivateDirectoriesIsTrusted) {
    Layout layout;
    EXPECT_TRUE(is_trusted_executable(layout.exe()));
}

TEST(TrustedExecutable, EachWeakPieceIsRefused) {
    struct Case {
        const char* what;
        std::function<void(const Layout&)> spoil;
    };
    const Case cases[] = {
        {"group-writable program", [](const Layout& t) { ::chmod(t.exe().c_str(), 0775); }},
        {"world-writable program", [](const Layout& t) { ::chmod(t.exe().c_str(), 0757); }},
        {"program not executable", [](const Layout& t) { ::chmod(t.exe().c_str(), 0644); }},
        {"group-writable version directory",
         [](const Layout& t) { ::chmod(t.version_dir().c_str(), 0775); }},
        {"world-writable version directory",
         [](const Layout& t) { ::chmod(t.version_dir().c_str(), 0777); }},
        {"world-writable plugin directory",
         [](const Layout& t) { ::chmod(t.plugin_dir().c_str(), 01777); }},
        {"program is a symbolic link",
         [](const Layout& t) {
             // The renamed target keeps its 0755 mode, so the link itself is the only thing left
             // to refuse.
             fs::rename(t.exe(), t.version_dir() / "real");
             fs::create_symlink(t.version_dir() / "real", t.exe());
         }},
        {"program is a directory",
         [](const Layout& t) {
             // With 0755 the directory has the same permission bits as a good program, so only its
             // file type differs.
             fs::remove(t.exe());
             fs::create_directory(t.exe());
             ::chmod(t.exe().c_str(), 0755);
         }},
        {"program missing", [](const Layout& t) { fs::remove(t.exe()); }},
    };
    for (const Case& c : cases) {
        // A new tree per case keeps one case's damage from causing the next one's refusal.
        Layout fresh;
        c.spoil(fresh);
        EXPECT_FALSE(is_trusted_executable(fresh.exe())) << c.what;
    }
}

TEST(TrustedExecutable, EmptyOrDirectoryLikePathsAreRefused) {
    EXPECT_FALSE(is_trusted_executable(""));
    EXPECT_FALSE(is_trusted_executable("/"));
    EXPECT_FALSE(is_trusted_executable("/tmp/"));
}

}  // namespace
}  // namespace rook::platform
