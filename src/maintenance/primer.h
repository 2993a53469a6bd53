#pragma once
// The one-time <tyx-primer> block: offered to the assistant right after the
// plugin is installed on a machine, it has the assistant ask the user whether
// to see a five-step getting-started text. It names the plugin's slash
// commands as the host knows them, by the plugin's name (`/tyx:live`), and
// the host's own `/clear`. Plain text for the assistant: no terminal escape
// sequences.

#include <string>

namespace rook {

// The 25-line block with the running version, without a final line feed.
std::string build_primer_body();

}  // namespace rook
