/*
 * Sets a spec's time limit from the environment, read afresh on each call, and adds the retry
 * count only where the environment has none.
 */
#include "live/wrapper/run_limits.h"

#include <cstdlib>
#include <string>

#include "common/base/text.h"

namespace rook::wrapper {

std::chrono::seconds assistant_run_limit() {
    const char* v = std::getenv(std::string(RUN_LIMIT_ENV).c_str());
    if (v == nullptr) return kAssistantRunLimit;
    const auto secs = text::parse_count(v);
    // 604800 (seven days) is still accepted; 0, 604801 or a value that does not parse gives 1800.
    if (!secs || *secs < 1 || *secs > 7 * 86'400) return kAssistantRunLimit;
    return std::chrono::seconds(*secs);
}

void bound_assistant_run(platform::GroupSpawnSpec& spec) {
    spec.time_limit = assistant_run_limit();
    const std::string retries(HOST_MAX_RETRIES_ENV);
    if (std::getenv(retries.c_str()) == nullptr) {
        spec.set_env.emplace_back(retries, std::string(kHostMaxRetries));
    }
}

}  // namespace rook::wrapper
