// Text from devices and clients in the cloud's log, on the operator's
// terminal and in the JSON the cloud serves: control characters and bytes
// that are not UTF-8 made visible, so that a device cannot move the
// cursor, recolour the screen, forge log lines or break a strict client's
// decoder. The networking library's printers do the work.
#pragma once

#include <string>
#include <string_view>

namespace cloud {

// Control characters (C0, DEL and C1 in UTF-8) and bytes outside UTF-8 as
// escapes: \n, \r, \t and \xNN (C1: \u0080..\u009f); so are the
// bidirectional formatting characters (\u202e...), which would reverse the
// rest of the line. Other text passes.
std::string visible(std::string_view text);
// The same for JSON text, which stays valid: each becomes \u00NN (compact
// JSON has them only inside strings).
std::string json_visible(std::string_view json);
// text as a JSON string that is valid UTF-8 whatever text holds: quote
// and backslash escaped, the rest as json_visible does.
std::string json_quoted(std::string_view text);

}  // namespace cloud
