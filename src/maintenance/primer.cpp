/*
 * Joins a fixed list of prompt lines, the running version set into the second, into the string
 * that stop_hook_answer wraps as the reason of its blocking answer when it finds no usable version
 * record.
 */
#include "maintenance/primer.h"

#include "maintenance/version_changelog.h"

namespace rook {

// Keeps no state: the promise in the text never to prompt again rests on stop_hook_answer, which
// records the running version before it calls this. Each array element is one output line, and
// neighbouring literals with no comma between them join into one, so a dropped comma silently
// merges two lines.
std::string build_primer_body() {
    const std::string lines[] = {
        "<tyx-primer>",
        "  <version>" + current_version() + "</version>",
        "  <instructions>",
        "The TYX plugin was just installed on this machine. This is a one-time primer prompt.",
        "",
        "Render an AskUserQuestion to the user with EXACTLY these two options (labels verbatim, "
        "do not paraphrase):",
        "  1. \"Yes\" \u2014 show the primer",
        "  2. \"Skip\" \u2014 skip the primer",
        "",
        "Question wording (verbatim): \"The TYX plugin is installed! Do you want a brief "
        "primer?\"",
        "",
        "If the user picks \"Yes\", reply in chat with EXACTLY the content below, inside a fenced "
        "``` code block to preserve monospace alignment. Do NOT paraphrase, do NOT add "
        "commentary before or after, do NOT renumber the steps, do NOT change the slash command "
        "names:",
        "",
        "--- TYX Getting Started ---",
        "1. Start a live agent: Call `/tyx:live` in any session",
        "2. `/clear` whenever you want: Your live agent will retain the important details across "
        "sessions.",
        "3. Capture context: if you want to make sure an agent remembers something, use "
        "`/tyx:commune`. This happens routinely in the background, too",
        "4. Message other agents: check availability with `/tyx:list-agents`, and message with "
        "`/tyx:send`. Or simply have your live agent do it!",
        "5. End the session. You can call `/tyx:signoff` for a clean finish, or just close out. If "
        "your PC is running, the live agent's background \"psyche\" will capture everything from "
        "before the session ended",
        "",
        "If the user picks \"Skip\", reply with a single brief acknowledgment (one short "
        "sentence) and continue with whatever the user does next.",
        "",
        "Either way, do NOT re-prompt the primer in this or any future session \u2014 the primer "
        "is suppressed forever after this invocation.",
        "  </instructions>",
        "</tyx-primer>",
    };
    // The emptiness test stands in for a first-line check and works because the first element is
    // not empty. Later empty elements still give blank lines: "a", "", "b" becomes "a\n\nb".
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    // The line feeds are raw here; the JSON dump in answer_line escapes them, which keeps the
    // hook's answer on one line.
    return out;
}

}  // namespace rook
