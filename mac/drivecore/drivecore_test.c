/* The C entry points called from C, as a host calls them: handles, reports, listings and their
 * buffers, creation kinds, renames, stale handles. Run by drivecore_c_main.cc, which starts a
 * drive service for it; returns the number of failed checks. */
#include "mac/drivecore/drivecore.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int drivecore_c_tests(const char* server, const char* token, const char* cache_dir,
                      const char* dead_server);

static int failures;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                              \
    }                                                                          \
  } while (0)

static void ignore(uint64_t handle, uint64_t parent, uint64_t ino) {
  (void)handle;
  (void)parent;
  (void)ino;
}

/* One record of a listing buffer. */
typedef struct {
  dc_attr attr;
  const char* name;
  uint16_t len;
  size_t size;
} record;

static record at(const char* buf, size_t off) {
  record r;
  memcpy(&r.attr, buf + off, sizeof r.attr);
  memcpy(&r.len, buf + off + 56, sizeof r.len);
  r.name = buf + off + 58;
  r.size = ((size_t)r.len + 65) & ~(size_t)7;
  return r;
}

static void listings(uint64_t h) {
  dc_attr a;
  CHECK(dc_create(h, 1, "b", 0, 0100644, NULL, &a) == 0);
  CHECK(a.mode == 0100644); /* the type bits of the argument are replaced */
  uint64_t b = a.ino;
  CHECK(dc_create(h, 1, "a", 2, 0644, "some/where", &a) == 0);
  CHECK(a.mode == 0120777);
  CHECK(a.size == 10);
  CHECK(dc_create(h, 1, "dir", 1, 0750, NULL, &a) == 0);
  CHECK(a.mode == 040750);
  uint64_t dir = a.ino;
  CHECK(dc_create(h, 1, "Zeta-with-a-long-name", 0, 0600, NULL, &a) == 0);
  CHECK(dc_create(h, 1, "b", 0, 0644, NULL, &a) == EEXIST);

  void* buf = NULL;
  size_t len = 0;
  CHECK(dc_readdir(h, 1, &buf, &len) == 0);
  /* Byte order: "Zeta..." (capital Z) before "a", "a" before "b", "b" before "dir". */
  const char* want[] = {"Zeta-with-a-long-name", "a", "b", "dir"};
  size_t off = 0;
  for (int i = 0; i < 4; i++) {
    CHECK(off % 8 == 0);
    CHECK(len - off >= 58);
    if (len - off < 58) break;
    record r = at(buf, off);
    CHECK(r.len == strlen(want[i]) && memcmp(r.name, want[i], r.len) == 0);
    if (i == 1) CHECK(r.size == 64); /* 58 + 1 rounded up to 64 */
    if (i == 0) CHECK(r.size == 80); /* 58 + 21 rounded up */
    if (i == 2) CHECK(r.attr.ino == b && r.attr.mode == 0100644 && r.attr.nlink == 1);
    off += r.size;
  }
  CHECK(off == len);
  free(buf);

  /* An empty directory: success, no bytes, and a block the caller frees. */
  buf = NULL;
  len = 99;
  CHECK(dc_readdir(h, dir, &buf, &len) == 0);
  CHECK(buf != NULL);
  CHECK(len == 0);
  free(buf);

  /* A failure leaves both untouched. */
  buf = (void*)&len;
  len = 7;
  CHECK(dc_readdir(h, b, &buf, &len) == ENOTDIR);
  CHECK(buf == (void*)&len && len == 7);

  char* target = NULL;
  CHECK(dc_lookup(h, 1, "a", &a) == 0);
  CHECK(dc_readlink(h, a.ino, &target) == 0);
  CHECK(target && strcmp(target, "some/where") == 0);
  free(target);

  CHECK(dc_rename(h, 1, "b", 1, "a", 1) == EEXIST);
  CHECK(dc_rename(h, 1, "b", dir, "moved", 0) == 0);
  CHECK(dc_lookup(h, dir, "moved", &a) == 0 && a.ino == b);
  CHECK(dc_lookup(h, 1, "b", &a) == ENOENT);
  CHECK(dc_remove(h, 1, "dir", 1) == ENOTEMPTY);
  CHECK(dc_remove(h, dir, "moved", 0) == 0);
  CHECK(dc_remove(h, 1, "dir", 1) == 0);

  CHECK(dc_setattr(h, 1, 64, 0, 0, 0, 0, 0, 0, &a) == 0); /* no bit that means anything */
  CHECK(dc_lookup(h, 1, "Zeta-with-a-long-name", &a) == 0);
  CHECK(dc_setattr(h, a.ino, 16, 0, 0, 0, 0, 1500000000, 0, &a) == 0);
  CHECK(a.atime == 1500000000);

  uint64_t bsize = 0, blocks = 0, bfree = 0, files = 0, ffree = 0;
  CHECK(dc_statfs(h, &bsize, &blocks, &bfree, &files, &ffree) == 0);
  CHECK(bsize == 4096 && bfree <= blocks && ffree <= files);
  CHECK(dc_fsync(h, 0) == 0);
}

int drivecore_c_tests(const char* server, const char* token, const char* cache_dir,
                      const char* dead_server) {
  char* err = NULL;
  /* The first mount of the process gets 1; trailing slashes of the address are dropped. */
  char with_slashes[512];
  snprintf(with_slashes, sizeof with_slashes, "%s///", server);
  uint64_t h = dc_mount(with_slashes, token, "c test", cache_dir, 64, 501, 20, ignore, &err);
  CHECK(h == 1);
  if (h == 0) {
    fprintf(stderr, "dc_mount: %s\n", err ? err : "(no text)");
    free(err);
    return failures;
  }
  /* A failed mount uses up its number and says why. */
  err = NULL;
  CHECK(dc_mount(dead_server, token, "c test", cache_dir, 64, 501, 20, ignore, &err) == 0);
  CHECK(err != NULL && err[0] != '\0');
  free(err);

  char* s = dc_status(h);
  CHECK(strncmp(s, "{\"Drive\":", 9) == 0);
  CHECK(strstr(s, "\"Cache\":{") != NULL);
  CHECK(s[strlen(s) - 1] == '}');
  free(s);
  s = dc_conflicts(h);
  CHECK(s[0] == '\0');
  free(s);

  dc_attr root;
  CHECK(dc_getattr(h, 1, &root) == 0);
  CHECK(root.ino == 1 && (root.mode & 0170000) == 040000 && root.size == 4096);
  CHECK(root.uid == 501 && root.gid == 20);

  listings(h);

  dc_unmount(h);
  dc_unmount(h); /* again: nothing */
  /* A stale handle, and handle 0, answer without failing. */
  s = dc_status(h);
  CHECK(strcmp(s, "{}") == 0);
  free(s);
  s = dc_status(0);
  CHECK(strcmp(s, "{}") == 0);
  free(s);
  s = dc_conflicts(0);
  CHECK(strcmp(s, "") == 0);
  free(s);
  dc_attr a;
  CHECK(dc_getattr(h, 1, &a) == EBADF);
  void* buf = NULL;
  size_t len = 0;
  CHECK(dc_readdir(0, 1, &buf, &len) == EBADF && buf == NULL);

  /* The next mount gets 3: 2 went to the failed attempt. */
  err = NULL;
  h = dc_mount(server, token, "c test", cache_dir, 64, 501, 20, ignore, &err);
  CHECK(h == 3);
  free(err);
  dc_unmount(h);
  return failures;
}
