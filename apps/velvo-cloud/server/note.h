// The lines the server writes for its operator: a time stamp and a text.
#pragma once

namespace cloud {

// Prints "HH:MM:SS text" on standard output (local time) and flushes.
void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Tests switch the lines off.
void set_notes(bool on);

}  // namespace cloud
