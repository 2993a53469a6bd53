/*
 * Builds the event texts that a Self sends to its Psyche. Both public functions prepare a body and
 * let one helper wrap it, so the tag and attribute order stay the same for the two types.
 */
#include "live/envelopes.h"

#include "common/base/escape.h"

namespace rook {

namespace {

std::string envelope(std::string_view type, std::string_view timestamp, const Stamp& stamp,
                     std::string_view body) {
    std::string out = "<EVENT type=\"";
    out += type;
    out += "\" timestamp=\"";
    out += timestamp;
    out += '"';
    // No blank is added before the attributes, so the stamp's text has to bring its own.
    out += stamp.event_attrs();
    out += '>';
    out += body;
    out += "</EVENT>";
    return out;
}

}  // namespace

std::string commune_envelope(std::string_view timestamp, const Stamp& stamp, std::string_view body) {
    return envelope("commune", timestamp, stamp, event_body_escape(body));
}

std::string compose_init_signoff_payload(std::string_view timestamp, const Stamp& stamp,
                                         const std::optional<std::string>& message) {
    std::string body = "Signoff initiated by Self";
    if (message) {
        body += "<br><br>FINAL COMMUNE:<br>";
        body += *message;
    }
    return envelope("init_signoff", timestamp, stamp, body);
}

}  // namespace rook
