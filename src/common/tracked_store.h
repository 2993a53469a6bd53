#pragma once
// The tracked context store in one include: git runner, stamp, seed and
// worktrees, commits, sessions log, migration, health summary and the
// tracked agent record.

#include "common/git.h"
#include "common/stamp.h"
#include "common/tracked_commit.h"
#include "common/tracked_error.h"
#include "common/tracked_health.h"
#include "common/tracked_info.h"
#include "common/tracked_migrate.h"
#include "common/tracked_seed.h"
#include "common/tracked_sessions.h"
