#pragma once
// The listener's warning about connections it drops because another local
// user's process made them. Such a peer can connect thousands of times a
// second; each drop is counted, and the warning is printed at most once a
// minute per peer user, with the number dropped since the last one.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace rook {

class PeerDropWarnings {
  public:
    static constexpr std::chrono::seconds kInterval{60};

    // Counts one dropped connection to `perch` of user `uid` at `now`; the
    // warning's text (without "WARNING: ") when one is due, else none.
    std::optional<std::string> dropped(const std::string& perch, std::uint32_t uid,
                                       std::chrono::steady_clock::time_point now);

  private:
    struct PerUser {
        std::chrono::steady_clock::time_point last{};
        std::uint64_t since = 0;  // dropped since the last warning
    };
    std::map<std::uint32_t, PerUser> users_;
};

}  // namespace rook
