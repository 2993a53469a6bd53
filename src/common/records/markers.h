#pragma once
// Reading an assistant run's printed answer: the answer text out of plain
// or JSON output, and the markers [[TYPE]]content[[/TYPE]] in it.

#include <string>
#include <string_view>
#include <vector>

namespace rook {

// The answer in a run's standard output: "" for blank output; the string
// member "result" of one JSON value; the text blocks of "assistant" lines of
// JSON lines joined by "\n", else their last "result"; otherwise the output
// trimmed.
std::string extract_result_text(std::string_view output);

struct Marker {
    std::string type;
    std::string content;

    bool operator==(const Marker&) const = default;
};

// Markers in order of appearance. TYPE is one or more of A-Z and '_'; the
// closing tag must name the same type; markers do not nest (an opening tag
// inside a content is content); an unclosed marker is ignored. One line
// break just inside either tag is not part of the content.
std::vector<Marker> parse_markers(std::string_view reply);

}  // namespace rook
