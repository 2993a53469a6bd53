#include "live/wrapper/echo.h"

namespace rook::wrapper {

bool check_orphan(WrapperState&) { return false; }

void fire_echo_commune_if_due(WrapperState&) {}

void fire_echo_commune_force(WrapperState&, const std::string&, bool, const std::string&) {}

}  // namespace rook::wrapper
