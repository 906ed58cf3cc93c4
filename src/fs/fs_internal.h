// Shared between the file helpers and the POSIX back-end.
#pragma once

#include "cx.h"

// Pushes what was written through a handle of `fs` to stable storage.
// True when it succeeded or the back-end has nothing of the kind.
bool fs_flush(const cx_fs *fs, void *fd);

// True when the back-end's rename replaces an existing target in one step.
bool fs_rename_replaces(const cx_fs *fs);
