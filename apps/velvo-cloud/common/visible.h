// Text from devices on the operator's terminal: control characters made
// visible, so that a device cannot move the cursor, recolour the screen or
// send escape sequences to the terminal.
#pragma once

#include <string>
#include <string_view>

namespace cloud {

// Control characters (C0, DEL and the C1 range in UTF-8) as escapes:
// \n, \r, \t and \xNN (C1: \u0080..\u009f); so are the bidirectional
// formatting characters (\u202e...), which would reverse the rest of the
// line. Other bytes pass unchanged.
std::string visible(std::string_view text);
// The same for JSON text, which stays valid: each control character
// becomes \u00NN (compact JSON has them only inside strings).
std::string json_visible(std::string_view json);

}  // namespace cloud
