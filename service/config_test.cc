/*
 * Runs LoadSettings on small config files and flag maps, checking the settings that come out and
 * the text of the errors. File text reaches it through writeConfig, which stores the text and
 * returns the path to load; flags are passed directly as a map.
 */
#include "service/config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "util/testing.h"

namespace service {
namespace {

using namespace std::chrono_literals;

std::string writeConfig(const std::string& text) {
  std::string dir = util::testFolder("config");
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // caller can read the path.
  std::ofstream(dir + "/serve.conf") << text;
  return dir + "/serve.conf";
}

TEST(Config, FlagsOverrideTheFileAndEveryValueIsRead) {
  std::string path = writeConfig(
      "# the shared database\n"
      "data = /srv/drive\n"
      "db = postgresql://drive@db.example/drive\n"
      "\n"
      "  poll-hold=10s  \n"
      "instance = 3\n"
      "proxy-only = true\n"
      "listen = 0.0.0.0:8440\n"
      "header-timeout = 2s\n"
      "max-conns-per-address = 16\n"
      "objects = s3://drive-objects\n"
      "s3-endpoint = https://s3.example.org\n");
  Settings s;
  ASSERT_TRUE(LoadSettings(path, {{"listen", "127.0.0.1:9000"}, {"lease", "500ms"}}, s).ok());
  EXPECT_EQ(s.dataDir, "/srv/drive");
  EXPECT_EQ(s.db, "postgresql://drive@db.example/drive");
  EXPECT_EQ(s.pollHold, 10s);
  EXPECT_EQ(s.instance, 3u);
  EXPECT_TRUE(s.proxyOnly);
  EXPECT_EQ(s.listen, "127.0.0.1:9000");
  EXPECT_EQ(s.lease, 500ms);
  EXPECT_EQ(s.conn.headers, 2s);
  EXPECT_EQ(s.conn.perAddress, 16);
  EXPECT_EQ(s.objects, "s3://drive-objects");
  EXPECT_EQ(s.s3Endpoint, "https://s3.example.org");
}

TEST(Config, RefusalsNameTheSettingButNeverItsValue) {
  struct refusal {
    std::string file;
    std::map<std::string, std::string> flags;
    std::string says;
  } cases[] = {
      {"", {{"bogus", "hunter2"}}, "there is no setting bogus"},
      {"db = mysql://u:hunter2@h/x\n", {}, "the value of db cannot be used"},
      {"", {{"instance", "0"}}, "the value of instance cannot be used"},
      {"", {{"objects", "/srv/hunter2"}}, "the value of objects cannot be used"},
      {"", {{"s3-secret", "hunter2"}}, "there is no setting s3-secret"},
      {"", {{"poll-hold", "10 parsecs"}}, "the value of poll-hold cannot be used"},
      {"", {{"fault-fail-rate", "2"}}, "the value of fault-fail-rate cannot be used"},
      {"", {{"max-conns", "0"}}, "the value of max-conns cannot be used"},
      {"proxy-only = maybe\n", {}, "the value of proxy-only cannot be used"},
      {"data /srv\n", {}, ":1: not a \"name = value\" line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    Settings s;
    // A case without file text passes an empty path, so its flags are the only input.
    std::string path = c.file.empty() ? "" : writeConfig(c.file);
    util::Error e = LoadSettings(path, c.flags, s);
    ASSERT_FALSE(e.ok());
    // Looks for a fragment, since an error may carry more around it, as the case starting with
    // ":1:" expects.
    EXPECT_NE(e.text().find(c.says), std::string::npos) << e.text();
    // Four cases plant hunter2 in the refused value, so an error that echoed it would be caught
    // here.
    EXPECT_EQ(e.text().find("hunter2"), std::string::npos) << e.text();
  }
  Settings s;
  // A path that is given must exist; only an empty one means no file.
  EXPECT_FALSE(LoadSettings(util::testFolder("config") + "/absent.conf", {}, s).ok());
}

}  // namespace
}  // namespace service
