#pragma once
// The tracked context store in one include: git runner, stamp, seed and
// worktrees, commits, sessions log, migration, health summary and the
// tracked agent record.

#include "common/tracked/git.h"
#include "common/tracked/stamp.h"
#include "common/tracked/commit.h"
#include "common/tracked/error.h"
#include "common/tracked/health.h"
#include "common/tracked/info.h"
#include "common/tracked/migrate.h"
#include "common/tracked/seed.h"
#include "common/tracked/sessions.h"
