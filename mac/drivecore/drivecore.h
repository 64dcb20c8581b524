/* The C entry points of the drive core.
 *
 * A host mounts a drive with dc_mount, gets a mount handle, passes it to every other call and
 * ends the mount with dc_unmount. The conventions below hold for every entry point.
 *
 * Handles. A handle is a uint64_t. The first mount of a process gets 1, the next 2, and so on;
 * a mount attempt that fails still uses up its number, and no number is ever given twice in a
 * process. 0 is never a handle: dc_mount returns it to report failure. A handle that was never
 * given out or is already unmounted is stale: dc_unmount ignores it, dc_status answers "{}",
 * dc_conflicts "", and the item calls answer EBADF without touching any mount.
 *
 * Status results. Calls that return int return 0 on success or a positive POSIX error number
 * (the platform's errno values: ENOENT, EIO, ENAMETOOLONG, ...) as the core's operation gave it.
 *
 * Memory. Every string and buffer an entry point hands back (the text of dc_status and
 * dc_conflicts, the error text of dc_mount, the link target of dc_readlink, the listing of
 * dc_readdir) is a fresh block from malloc that the caller owns and releases with free; texts
 * are NUL-terminated. Strings passed in are only read during the call; the core copies what it
 * keeps. If a returned block cannot be allocated, the process stops.
 *
 * Threads. Every entry point may be called from any thread, first or at any time, with no
 * initialisation; calls on the same or different mounts run in parallel. The notification
 * callback runs on a thread of the core (never inside a dc_ call of the host), may run at the
 * same time as any dc_ call, must return promptly and must not wait for a dc_ call to finish. It
 * may already be called with a new mount's handle before dc_mount has returned it, and still be
 * called for a handle being unmounted; the host ignores handles it does not know.
 *
 * Times are signed nanoseconds since 1970-01-01 UTC. Inode 1 is the drive's root directory.
 *
 * Sizes and offsets. A file holds at most DC_MAX_FILE_SIZE bytes: a write or size change that
 * would end past it answers EFBIG, an offset or size above 2^63-1 EINVAL, and a read there
 * finds nothing.
 */
#ifndef CORVANE_DRIVECORE_H_
#define CORVANE_DRIVECORE_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The largest size of a file, 2^56 bytes. */
#define DC_MAX_FILE_SIZE (UINT64_C(1) << 56)

/* An item's attributes: 56 bytes, natural alignment, native byte order. */
typedef struct dc_attr {
  uint64_t ino;  /* inode number in the core */
  uint64_t size; /* bytes */
  int64_t atime; /* last access */
  int64_t mtime; /* last modification */
  int64_t ctime; /* last status change */
  uint32_t mode; /* type and permission bits, S_IFMT part included */
  uint32_t nlink;
  uint32_t uid; /* owner as the host should show it */
  uint32_t gid;
} dc_attr;

/* Tells the host to drop cached state: (handle, parent, ino) for a changed name in directory
 * parent, or (handle, 0, ino) for an inode whose attributes or content changed. */
typedef void (*dc_notify)(uint64_t handle, uint64_t parent, uint64_t ino);

/* Mounts the drive served at server (trailing "/" removed) with the bearer token, the label
 * and a cache of cache_mib MiB in cache_dir, showing every file as owned by uid and gid.
 * Returns the handle, or 0 with *err set to the reason (caller frees; the FSKit module treats
 * a text containing "401" or "403" as a refused login). notify must be callable. */
uint64_t dc_mount(const char* server, const char* token, const char* label, const char* cache_dir,
                  int64_t cache_mib, uint32_t uid, uint32_t gid, dc_notify notify, char** err);

/* Sends every pending change, waits until the service has accepted them and ends the mount.
 * Calls still running on the handle finish against the closing mount. */
void dc_unmount(uint64_t handle);

/* The mount's status as one JSON object on one line; "{}" for a stale handle. */
char* dc_status(uint64_t handle);

/* The tail (at most 61440 bytes, whole lines) of the mount's conflict log; "" when none. */
char* dc_conflicts(uint64_t handle);

/* ---- Item calls ---------------------------------------------------------------------------
 * *out is written whatever the status and means something only when it is 0. */

int dc_lookup(uint64_t handle, uint64_t parent, const char* name, dc_attr* out);
int dc_getattr(uint64_t handle, uint64_t ino, dc_attr* out);

/* Bits of which for dc_setattr; higher bits are ignored. */
#define DC_SET_MODE 1
#define DC_SET_UID 2
#define DC_SET_GID 4
#define DC_SET_SIZE 8
#define DC_SET_ATIME 16
#define DC_SET_MTIME 32
int dc_setattr(uint64_t handle, uint64_t ino, unsigned int which, uint32_t mode, uint32_t uid,
               uint32_t gid, uint64_t size, int64_t atime, int64_t mtime, dc_attr* out);

/* kind 0: regular file, 1: directory (permissions from mode & 07777); any other kind: a
 * symbolic link to target, mode 0120777. */
int dc_create(uint64_t handle, uint64_t parent, const char* name, int kind, uint32_t mode,
              const char* target, dc_attr* out);

/* On success *out is the link's target (caller frees); on failure it is left untouched. */
int dc_readlink(uint64_t handle, uint64_t ino, char** out);

/* Removes a directory when isdir is non-zero, otherwise anything else. */
int dc_remove(uint64_t handle, uint64_t parent, const char* name, int isdir);

/* With flags non-zero an existing newname is not replaced (EEXIST). */
int dc_rename(uint64_t handle, uint64_t olddir, const char* oldname, uint64_t newdir,
              const char* newname, int flags);

/* The directory's entries, sorted by name in byte order, without "." and "..": records packed
 * one after the other in *buf, each at an offset that is a multiple of 8 from the start:
 *
 *   offset 0, 56 bytes: the entry's dc_attr
 *   offset 56, 2 bytes: L, the name's length (uint16_t)
 *   offset 58, L bytes: the name, UTF-8, no NUL
 *   then 0 to 7 bytes of padding; a record is (L + 65) & ~7 bytes long.
 *
 * *len is the sum of the record lengths (0 for an empty directory, whose *buf is then a 1-byte
 * block). The caller frees *buf. On failure neither is touched and nothing is allocated. */
int dc_readdir(uint64_t handle, uint64_t ino, void** buf, size_t* len);

int dc_open(uint64_t handle, uint64_t ino);
/* Hands the file's written content on and closes it; returns the hand-over's status. */
int dc_close(uint64_t handle, uint64_t ino);
/* Reads up to len bytes at off into buf and sets *n to the count: fewer than len only at the
 * end of the file. On failure *n is left untouched. len must stay below 4 GiB (EINVAL). */
int dc_read(uint64_t handle, uint64_t ino, uint64_t off, void* buf, size_t len, size_t* n);
/* Writes the len bytes of buf at off; success means all of them were written. len must stay
 * below 4 GiB (EINVAL). */
int dc_write(uint64_t handle, uint64_t ino, uint64_t off, const void* buf, size_t len);
/* ino non-zero: that file; 0: the whole mount. Returns once the changes up to now are
 * accepted by the service. */
int dc_fsync(uint64_t handle, uint64_t ino);
/* Block size (4096) and the counts of blocks and files, total and free. */
int dc_statfs(uint64_t handle, uint64_t* bsize, uint64_t* blocks, uint64_t* bfree, uint64_t* files,
              uint64_t* ffree);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CORVANE_DRIVECORE_H_ */
