/*
 * Checks how mount arguments, option strings, integers and token files are read, mostly by walking
 * tables of cases and streaming a case's name or input into the failure text. Successful parses
 * are compared field by field, refused ones by searching the error text for a fragment. Calls to
 * ParseMount get their surroundings from testEnv, sometimes altered, so results do not hang on the
 * variables of the machine running them. The token file tests do use the disk, inside a temporary
 * folder that their fixture makes before and removes after each test.
 */
#include "fuse/options.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace fusehost {
namespace {

using Strings = std::vector<std::string>;
using Map = std::map<std::string, std::string>;

// ParseOptions splits and does not judge. It returns colour=red and token=t here, while ParseMount
// refuses both in its own table further down.
TEST(ParseOptions, FollowsTheMountOptionRules) {
  struct Case {
    const char* name;
    Strings in;
    Map want;
  };
  // Replacement works within one string and across strings: {"id=a,id=b", "-o", "id=c"} sets id to
  // a, then b, then c, and the map ends with the single pair id=c.
  const Case cases[] = {
      {"one string after -o", {"-o", "server=s,token=t"}, {{"server", "s"}, {"token", "t"}}},
      {"each -o string", {"-o", "server=s", "-o", "token=t"}, {{"server", "s"}, {"token", "t"}}},
      {"split at the first = only", {"server=a=b"}, {{"server", "a=b"}}},
      {"empty value carries nothing", {"token=,server=s"}, {{"server", "s"}}},
      {"empty key carries nothing", {"=x"}, {}},
      {"piece without = carries nothing", {"allow_other,id=a"}, {{"id", "a"}}},
      {"empty pieces dropped", {",,id=a,,"}, {{"id", "a"}}},
      {"later key replaces earlier", {"id=a,id=b", "-o", "id=c"}, {{"id", "c"}}},
      {"other keys kept for the caller to ignore", {"colour=red"}, {{"colour", "red"}}},
      {"-o alone", {"-o"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseOptions(c.in), c.want) << c.name;
}

TEST(ParseInt, DecimalWithOptionalSignWithin64Bits) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  // Values past 64 bits give nullopt and are not clamped. INT64_MIN needs its own case because its
  // magnitude is one above INT64_MAX, so building the positive number first and then negating it
  // would overflow. White space on either side is refused, unlike strtoll, which skips it in
  // front.
  const Case cases[] = {
      {"512", 512},
      {"+512", 512},
      {"-3", -3},
      {"0", 0},
      {"12x", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt(c.in), c.want) << c.in;
}

// The base surroundings for the ParseMount tests. With a token present, cases need not name a
// token file; xdgCacheHome stays empty, so cache folders fall under home; "box" becomes the label
// when none is given.
Environment testEnv() {
  Environment e;
  e.token = "envtok";
  e.home = "/home/u";
  e.hostname = "box";
  return e;
}

TEST(ParseMount, Descriptions) {
  struct Case {
    const char* name;
    Strings args;
    // Expected fields (checked only on success).
    std::string server, id, label, cacheDir, tokenFile, token;
    // Cases are filled by position, so the members with defaults stand last and a case can stop at
    // the last one it changes. A new member placed before them would shift the values of the cases
    // below.
    int64_t cache = kDefaultCacheMiB;
    bool foreground = false, allowOther = false;
  };
  const std::string mounts = "/home/u/.cache/corvane/mounts/";
  // An unreadable cache value in an option string falls back to 2048, whereas the --cache flag
  // with the same "12x" is an error in Refusals. Order decides across both forms: --id a, then
  // id=b,server=s, then --server t ends with id b and server t.
  const Case cases[] = {
      {"defaults",
       {"/mnt/d", "-o", "server=s"},
       "s",
       "default",
       "box",
       mounts + "default",
       "",
       "envtok"},
      {"cache with sign and nested id",
       {"/mnt/d", "-o", "server=s,cache=+512,id=a/b"},
       "s",
       "a/b",
       "box",
       mounts + "a/b",
       "",
       "envtok",
       512},
      {"server from its own -o string",
       {"-o", "server=s", "/mnt/d", "-o", "label=L"},
       "s",
       "default",
       "L",
       mounts + "default",
       "",
       "envtok"},
      {"value with =",
       {"/mnt/d", "-o", "server=a=b"},
       "a=b",
       "default",
       "box",
       mounts + "default",
       "",
       "envtok"},
      {"bad cache gives the default",
       {"/mnt/d", "-o", "server=s,cache=12x"},
       "s",
       "default",
       "box",
       mounts + "default",
       "",
       "envtok"},
      {"empty cache gives the default",
       {"/mnt/d", "-o", "server=s,cache="},
       "s",
       "default",
       "box",
       mounts + "default",
       "",
       "envtok"},
      {"negative cache is passed on",
       {"/mnt/d", "--server", "s", "--cache", "-1"},
       "s",
       "default",
       "box",
       mounts + "default",
       "",
       "envtok",
       -1},
      {"trailing slashes of the server removed",
       {"/mnt/d", "--server=https://h:1///"},
       "https://h:1",
       "default",
       "box",
       mounts + "default",
       "",
       "envtok"},
      {"flags",
       {"--foreground", "--server", "s", "--token-file", "/t", "--id", "x", "--label", "lab",
        "--cache", "64", "--ca-file", "/ca.pem", "/mnt/d", "--allow-other"},
       "s",
       "x",
       "lab",
       mounts + "x",
       "/t",
       "",
       64,
       true,
       true},
      {"token file beats the environment",
       {"/mnt/d", "-o", "server=s,token-file=/t"},
       "s",
       "default",
       "box",
       mounts + "default",
       "/t",
       ""},
      {"later wins across flags and -o",
       {"/mnt/d", "--id", "a", "-o", "id=b,server=s", "--server", "t"},
       "t",
       "b",
       "box",
       mounts + "b",
       "",
       "envtok"},
      {"allow_other as an option word",
       {"/mnt/d", "-oserver=s,allow_other", "-f"},
       "s",
       "default",
       "box",
       mounts + "default",
       "",
       "envtok",
       kDefaultCacheMiB,
       true,
       true},
  };
  for (const Case& c : cases) {
    util::Result<MountSpec> r = ParseMount(c.args, testEnv());
    // Stops the whole test at the first refused case, because the fields read below have meaning
    // only after a successful parse.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.err.text();
    const MountSpec& m = r.value;
    // Every case mounts at /mnt/d, placed first, last or between flags, so the expected value is
    // fixed here and not kept in the table.
    EXPECT_EQ(m.mountpoint, "/mnt/d") << c.name;
    EXPECT_EQ(m.server, c.server) << c.name;
    EXPECT_EQ(m.id, c.id) << c.name;
    EXPECT_EQ(m.label, c.label) << c.name;
    EXPECT_EQ(m.cacheDir, c.cacheDir) << c.name;
    EXPECT_EQ(m.tokenFile, c.tokenFile) << c.name;
    // Token and token file exclude each other: a case naming /t expects an empty token although
    // testEnv supplies one.
    EXPECT_EQ(m.token, c.token) << c.name;
    EXPECT_EQ(m.cacheMiB, c.cache) << c.name;
    EXPECT_EQ(m.foreground, c.foreground) << c.name;
    EXPECT_EQ(m.allowOther, c.allowOther) << c.name;
  }
}

TEST(ParseMount, Refusals) {
  struct Case {
    const char* name;
    Strings args;
    const char* want;  // part of the error text
  };
  // The id becomes part of the cache folder's path, so "a/../../b" would climb out of the mounts
  // folder and is refused, as is an absolute one. A server of "///" is empty once its slashes are
  // removed. 4294967295 is -1 as a 32-bit uid, which chown reads as "leave unchanged", so it
  // cannot name an owner. "089" has digits outside octal, and 1777 goes past the nine permission
  // bits.
  const Case cases[] = {
      {"token flag", {"/m", "--server", "s", "--token", "t"}, "not taken on the command line"},
      {"token flag inline", {"/m", "--server", "s", "--token=t"}, "not taken on the command line"},
      {"token option", {"/m", "-o", "server=s,token=t"}, "not taken on the command line"},
      {"no server", {"/m"}, "no service address"},
      {"server of only slashes", {"/m", "--server", "///"}, "no service address"},
      {"no mount point", {"--server", "s"}, "no mount point"},
      {"two mount points", {"/m", "/n", "--server", "s"}, "more than one mount point"},
      {"absolute id", {"/m", "--server", "s", "-o", "id=/etc"}, "absolute"},
      {"climbing id", {"/m", "--server", "s", "--id", "a/../../b"}, "\"..\""},
      {"id of only ..", {"/m", "--server", "s", "-o", "id=.."}, "\"..\""},
      {"empty id flag", {"/m", "--server", "s", "--id", ""}, "empty"},
      {"bad cache flag", {"/m", "--server", "s", "--cache", "12x"}, "whole number"},
      {"flag without value", {"/m", "--server"}, "needs a value"},
      {"unknown flag", {"/m", "--server", "s", "--fast"}, "unknown flag --fast"},
      {"unknown key",
       {"/m", "--server", "s", "-o", "id=a,colour=red"},
       "unknown mount option \"colour=red\" (in \"id=a,colour=red\")"},
      {"unknown word", {"/m", "--server", "s", "-o", "fast"}, "unknown mount option \"fast\""},
      {"unknown key without value", {"/m", "--server", "s", "-o", "colour="}, "\"colour=\""},
      {"empty key", {"/m", "--server", "s", "-o", "=x"}, "unknown mount option \"=x\""},
      {"a key as a word", {"/m", "--server", "s", "-o", "uid"}, "unknown mount option \"uid\""},
      {"a switch with a value", {"/m", "--server", "s", "-o", "ro=1"}, "\"ro=1\""},
      {"sync is not ignored", {"/m", "--server", "s", "-o", "sync"}, "\"sync\""},
      {"allow_other with allow_root",
       {"/m", "--server", "s", "-o", "allow_other,allow_root"},
       "cannot be used together"},
      {"negative uid", {"/m", "--server", "s", "--uid", "-1"}, "uid takes a number of a user"},
      {"uid of no one", {"/m", "--server", "s", "-o", "uid=4294967295"}, "uid takes"},
      {"gid by name", {"/m", "--server", "s", "-o", "gid=staff"}, "gid takes a number of a group"},
      {"umask not octal", {"/m", "--server", "s", "--umask", "089"}, "umask takes octal"},
      {"umask too wide", {"/m", "--server", "s", "--umask", "1777"}, "up to 777"},
      {"log level", {"/m", "--server", "s", "--log-level", "loud"}, "error, warn, info or debug"},
      {"negative node limit", {"/m", "--server", "s", "--max-nodes", "-1"}, "max_nodes takes"},
      {"node limit in words", {"/m", "--server", "s", "-o", "max_nodes=many"}, "max_nodes takes"},
  };
  for (const Case& c : cases) {
    util::Result<MountSpec> r = ParseMount(c.args, testEnv());
    ASSERT_FALSE(r.ok()) << c.name;
    // Matching a fragment leaves the rest of the sentence free to change. The full error text is
    // printed when the fragment is not found.
    EXPECT_NE(r.err.text().find(c.want), std::string::npos) << c.name << ": " << r.err.text();
  }
}

// The switches and keys of this host, and the words mount(8), fstab and systemd pass.
TEST(ParseMount, HostSwitchesAndMountWords) {
  struct Case {
    const char* name;
    Strings args;
    // Edits a description parsed without the case's arguments. An empty function therefore states
    // that the arguments change none of the compared fields, as with "rw" after "ro".
    std::function<void(MountSpec&)> want;  // the fields that differ from the defaults
  };
  const Case cases[] = {
      {"read-only flag", {"--read-only"}, [](MountSpec& m) { m.readOnly = true; }},
      {"ro word", {"-o", "ro"}, [](MountSpec& m) { m.readOnly = true; }},
      {"rw after ro", {"-o", "ro", "-o", "rw"}, [](MountSpec&) {}},
      {"ro after the rw mount(8) puts first",
       {"-o", "rw,ro"},
       [](MountSpec& m) { m.readOnly = true; }},
      {"owners flags",
       {"--uid", "33", "--gid=34", "--umask", "027"},
       [](MountSpec& m) {
         m.uid = 33;
         m.gid = 34;
         // The leading 0 makes this an octal literal, 23 in decimal, matching how the text "027"
         // is read.
         m.umask = 027;
       }},
      {"owners keys",
       {"-o", "uid=0,gid=4294967294,umask=7"},
       [](MountSpec& m) {
         m.uid = 0;
         // The highest id accepted, one below the value that Refusals expects to be rejected.
         m.gid = 4294967294u;
         // The text "7" is octal even without a leading zero.
         m.umask = 07;
       }},
      {"keep owners", {"--keep-owners"}, [](MountSpec& m) { m.keepOwners = true; }},
      {"keep_owners word", {"-o", "keep_owners"}, [](MountSpec& m) { m.keepOwners = true; }},
      {"allow root", {"-o", "allow_root"}, [](MountSpec& m) { m.allowRoot = true; }},
      {"allow root flag", {"--allow-root"}, [](MountSpec& m) { m.allowRoot = true; }},
      {"kernel flags in order",
       {"-o", "nosuid,dev,noexec"},
       [](MountSpec& m) {
         // The words keep the order in which they were given, and "dev" is passed on as an
         // explicit opposite, not dropped as a default.
         m.kernelFlags = {"nosuid", "dev", "noexec"};
       }},
      {"fstab and systemd words change nothing",
       {"-o",
        "defaults,_netdev,nofail,noauto,auto,user,users,nouser,owner,group,noatime,relatime,"
        "async,x-systemd.automount,x-systemd.requires=network-online.target,x-mount.mkdir,"
        "comment=systemd.automount"},
       [](MountSpec&) {}},
      {"keys spelt with _ as fstab lines have them",
       {"-o", "token_file=/t,ca_file=/ca,log_level=debug"},
       [](MountSpec& m) {
         m.tokenFile = "/t";
         // The baseline carries the token from testEnv; naming a token file must leave that field
         // empty.
         m.token.clear();
         m.caFile = "/ca";
         m.logLevel = "debug";
       }},
      {"log level and metrics flags",
       {"--log-level", "warn", "--metrics", "127.0.0.1:9100"},
       [](MountSpec& m) {
         m.logLevel = "warn";
         m.metrics = "127.0.0.1:9100";
       }},
  };
  for (const Case& c : cases) {
    Strings args = {"/m", "--server", "s"};
    // The case's arguments follow the base ones, so they would win over any setting given in both.
    args.insert(args.end(), c.args.begin(), c.args.end());
    util::Result<MountSpec> r = ParseMount(args, testEnv());
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.err.text();
    // Parsed anew for each case, so one case's edits cannot leak into the next. Both sides share
    // the same defaults, which leaves only the effect of the added arguments to compare.
    MountSpec want = ParseMount({"/m", "--server", "s"}, testEnv()).value;
    c.want(want);
    const MountSpec& m = r.value;
    EXPECT_EQ(m.readOnly, want.readOnly) << c.name;
    EXPECT_EQ(m.keepOwners, want.keepOwners) << c.name;
    EXPECT_EQ(m.allowRoot, want.allowRoot) << c.name;
    EXPECT_EQ(m.allowOther, want.allowOther) << c.name;
    // These are optionals, so uid 0 (root) differs from no uid at all; a plain number defaulting
    // to 0 could not tell them apart.
    EXPECT_EQ(m.uid, want.uid) << c.name;
    EXPECT_EQ(m.gid, want.gid) << c.name;
    EXPECT_EQ(m.umask, want.umask) << c.name;
    EXPECT_EQ(m.kernelFlags, want.kernelFlags) << c.name;
    EXPECT_EQ(m.logLevel, want.logLevel) << c.name;
    EXPECT_EQ(m.metrics, want.metrics) << c.name;
    EXPECT_EQ(m.tokenFile, want.tokenFile) << c.name;
    EXPECT_EQ(m.token, want.token) << c.name;
    EXPECT_EQ(m.caFile, want.caFile) << c.name;
  }
}

// The node-table limit: by default from the cache's size within its bounds; the flag and the
// option set it, 0 turning the trimming off.
TEST(ParseMount, NodeLimit) {
  // The default is 128 nodes per MiB, then bounded: 2048 gives 262,144; 100 gives 12,800, raised
  // to 100,000; 100000 gives 12,800,000, lowered to 1,000,000. An explicit limit skips the bounds,
  // so 5000 and 0 stand as given. In the last case both spellings set the same limit, and the
  // later 9 wins.
  struct Case {
    std::vector<std::string> extra;
    int64_t want;
  } cases[] = {
      {{}, 262'144},
      {{"--cache", "100"}, 100'000},
      {{"--cache", "0"}, 100'000},
      {{"--cache", "100000"}, 1'000'000},
      {{"--max-nodes", "5000"}, 5000},
      {{"-o", "max_nodes=0"}, 0},
      {{"--max-nodes=7", "-o", "max-nodes=9"}, 9},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"/m", "--server", "s"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    util::Result<MountSpec> r = ParseMount(args, testEnv());
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value.maxNodes, c.want) << testing::PrintToString(c.extra);
  }
}

TEST(ParseMount, TokenAndCacheBaseFromTheEnvironment) {
  Environment e = testEnv();
  // With neither a token in the environment nor a token file named, there is nothing to
  // authenticate with, and parsing fails.
  e.token.reset();
  util::Result<MountSpec> r = ParseMount({"/m", "--server", "s"}, e);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.text().find("no token"), std::string::npos);

  e = testEnv();
  // The trailing slash must not show up doubled in the joined path.
  e.xdgCacheHome = "/x/cache/";
  r = ParseMount({"/m", "--server", "s", "--id", "w"}, e);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value.cacheDir, "/x/cache/corvane/mounts/w");

  e.xdgCacheHome = "relative";  // not a base folder: ignored
  r = ParseMount({"/m", "--server", "s"}, e);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value.cacheDir, "/home/u/.cache/corvane/mounts/default");

  // Builds on the step before: xdgCacheHome is still "relative" and so ignored, and without a home
  // no base for the cache folder remains.
  e.home.clear();
  r = ParseMount({"/m", "--server", "s"}, e);
  EXPECT_FALSE(r.ok());

  e = testEnv();
  e.hostname.clear();
  r = ParseMount({"/m", "--server", "s"}, e);
  ASSERT_TRUE(r.ok()) << r.err.text();
  // The last fallback for the label, used when neither an option nor the host name gives one.
  EXPECT_EQ(r.value.label, "linux");
}

// Gives each test a folder of its own. GoogleTest builds a fresh fixture object per test, so dir_
// and the token file in it are never shared between tests.
class TokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvane-token-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Makes the token file with exactly the given mode and returns its path. The path is the same on
  // every call, so a second call replaces the first file.
  std::string write(const std::string& content, mode_t mode) {
    std::string p = dir_ + "/token";
    std::filesystem::remove(p);
    { std::ofstream(p) << content; }
    // Set explicitly because the mode of a newly created file is cut by the process's umask: under
    // 077 the 0644 case would come out as 0600 and no longer be readable by others.
    chmod(p.c_str(), mode);
    return p;
  }
  std::string dir_;
};

TEST_F(TokenFile, PrivateFileTrimmed) {
  util::Result<std::string> r = ReadTokenFile(write("abc123\n", 0600));
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value, "abc123");
}

TEST_F(TokenFile, Refusals) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    const char* want;
  };
  // Mode 0640 shows that the group's read bit alone is enough for refusal. The content "\n \n" is
  // not zero bytes long, but nothing is left once trailing white space is removed.
  const Case cases[] = {
      {"readable by others", "s3cr3t", 0644, "can be read by other users"},
      {"readable by the group", "s3cr3t", 0640, "can be read by other users"},
      {"empty", "\n \n", 0600, "is empty"},
  };
  for (const Case& c : cases) {
    util::Result<std::string> r = ReadTokenFile(write(c.content, c.mode));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.err.text().find(c.want), std::string::npos) << c.name << ": " << r.err.text();
    // Error texts may end up on a terminal or in a log, so they must not quote the file's content.
    EXPECT_EQ(r.err.text().find("s3cr3t"), std::string::npos) << "the token is shown: " << c.name;
  }
  util::Result<std::string> r = ReadTokenFile(dir_ + "/missing");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.text().find("cannot be read"), std::string::npos);
  // A folder made by mkdtemp has mode 0700, so the check for other readers has no cause to refuse
  // it and the error has to come from the file type.
  r = ReadTokenFile(dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.text().find("not a regular file"), std::string::npos);
}

}  // namespace
}  // namespace fusehost
