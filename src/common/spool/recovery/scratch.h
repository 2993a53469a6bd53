#pragma once
// The scratch folders a repair builds its copies of a set-aside spool in:
// ".recover-" and six random characters, in the folder of the spool. A
// repair holds a shared lock on that folder from before its scratch folder
// is made until after it is removed, so while nobody holds that lock, no
// running repair owns a scratch folder there: each one left is a killed
// repair's, and is removed only then, under the lock held exclusively.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dir_lock.h"
#include "platform/result.h"
#include "platform/temp_dir.h"

namespace rook {

// Whether `name` is the name of a scratch folder.
bool is_repair_scratch_name(std::string_view name);

// A repair's scratch folder (mode 0700), removed with what it holds when
// the object goes, while the lock that marks it owned is still held.
class RepairScratch {
  public:
    // Takes the shared lock on `folder` (waiting while a removal of left
    // scratch folders holds it), then makes the scratch folder in it.
    static Result<RepairScratch> make(const std::filesystem::path& folder);
    const std::filesystem::path& path() const { return dir_.path(); }

  private:
    RepairScratch(platform::DirLock lock, platform::TempDir dir)
        : lock_(std::move(lock)), dir_(std::move(dir)) {}
    platform::DirLock lock_;  // first made, last gone
    platform::TempDir dir_;
};

// The scratch folders of `folder` named in `names` (entries of its
// listing) that no running repair owns, removed when `remove`. Nothing
// is found while a repair holds the lock: which folder is its own cannot
// be told then.
struct LeftScratch {
    std::vector<std::filesystem::path> found;    // directories, not links
    std::vector<std::filesystem::path> removed;  // of those, the ones removed
    std::string error;                           // why one was not removed
};
LeftScratch left_repair_scratch(const std::filesystem::path& folder,
                                const std::vector<std::string>& names, bool remove);

}  // namespace rook
