#pragma once
// Text escapes: the entity escapes of the EVENT envelope and of the
// `<rook_messages>` block, and the quoted form in which diagnostic texts
// show a value.

#include <string>
#include <string_view>

namespace rook {

// & < > become &amp; &lt; &gt; (ampersand first); quotes pass unchanged.
std::string xml_escape(std::string_view text);
// & < > " become &amp; &lt; &gt; &quot; (ampersand first).
std::string event_attr_escape(std::string_view text);
// The attribute escape, then every line feed becomes "<br>".
std::string event_body_escape(std::string_view text);
// &lt; &gt; &quot; and last &amp; back to their characters.
std::string event_attr_unescape(std::string_view text);
// The numeric references "&#N;" that stand for control characters in an
// EVENT line (N a C0 code but tab, 127, or a C1 code) back to those
// characters; any other text is left as it is.
std::string control_refs_unescape(std::string_view text);

// The text between double quotes, with the quote, the backslash, \n \r \t
// and \0 escaped, every other control character (C0, DEL, C1) and the line
// and paragraph separators as \u{hex}: "a \"b\"\n" for a diagnostic value.
std::string debug_quote(std::string_view text);

}  // namespace rook
