// The optional steps of a file-system table with what a table without
// them means (fs.cpp), and the sendfile() call of the POSIX back-end.
#pragma once

#include <stdint.h>

#include "cx.h"

// Pushes what was written through a handle of `fs` to stable storage.
// True when it succeeded or the back-end has nothing of the kind.
bool fs_flush(const cx_fs *fs, void *fd);

// Gives the file open at fd the permission bits of the file at path, when
// that exists and the back-end has such bits. False when they could not
// be given.
bool fs_keep_mode(const cx_fs *fs, void *fd, const char *path);

// Makes the file open at fd readable and writable by its owner only, when
// the back-end has permission bits. False when that failed.
bool fs_owner_only(const cx_fs *fs, void *fd);

// Pushes the entries of directory dir (a rename in it) to stable storage,
// where the back-end has such a step.
void fs_sync_dir(const cx_fs *fs, const char *dir);

// Cuts the file open at fd (for writing) back to size bytes, dropping what
// is still buffered. False when the back-end cannot or it failed.
bool fs_truncate(const cx_fs *fs, void *fd, size_t size);

// True when the back-end's rename replaces an existing target in one step.
bool fs_rename_replaces(const cx_fs *fs);

// True when path, with every link in it followed, lies inside root (or is
// root). Back-ends without links have nothing to follow: always true.
bool fs_within(const cx_fs *fs, const char *root, const char *path);

// Between fs_memo(true) and fs_memo(false), on this thread, the POSIX
// back-end answers repeated questions about the status of one path from
// its first answer (the path checks of one request, then its open). Off
// again, every question goes to the system.
void fs_memo(bool on);

// A number that grows whenever something has been written through
// cx_fs_posix, by any thread: file contents, names, directories. False
// for other back-ends, which cannot tell.
bool fs_write_generation(const cx_fs *fs, uint64_t *gen);

// The system descriptor behind a handle of the POSIX back-end and the
// handle's position, for sending a file by the kernel; -1 for handles of
// other back-ends.
int fs_os_fd(const cx_fs *fs, void *fd, size_t *pos);

// sendfile(): up to len bytes of the system file ofd from *off to the
// socket sock, *off moved past them. The bytes sent, or -1 with errno set
// (ENOSYS where the system has no such call).
long fs_send_file(int sock, int ofd, size_t *off, size_t len);
