#pragma once
// A fresh random session id in the host's UUID form (version 4, lower case).

#include <string>

namespace rook {

std::string random_uuid_v4();

}  // namespace rook
