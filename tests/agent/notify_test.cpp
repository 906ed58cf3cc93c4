// Notifications and stored data: the record file, its rotation and the
// printers in this process (no agent running, so no link); with a link
// through the simulator's sensor.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "tarn.h"
#include "test_cloud.h"
#include "velvo.h"

namespace {

// The data directory is a setting of the whole process, so each test points it at a fresh
// directory. TearDown resets it before the member dir is destroyed, and later tests do not write
// to a removed path.
class StoredData : public ::testing::Test {
 protected:
  void SetUp() override { VelvoSimSetDataDir(dir.path().c_str()); }
  void TearDown() override { VelvoSimSetDataDir(nullptr); }
  std::string unsent() const { return vt::read_file(dir.file("velvo.unsent")); }
  std::string old() const { return vt::read_file(dir.file("velvo.unsent.old")); }
  vt::TempDir dir;
};

TEST_F(StoredData, RecordsAreTopicSpaceJsonLinesAlsoWithoutLink) {
  // A record is the topic, one space, the JSON and a line break. %Q prints a quoted string and %B
  // turns 1 into true.
  EXPECT_EQ(VelvoStore("temp", "{%Q:%d,%Q:%Q}", "v", 5, "s", "a b"), 1);
  EXPECT_EQ(VelvoStore("door/front", "%B", 1), 1);
  EXPECT_EQ(unsent(), "temp {\"v\":5,\"s\":\"a b\"}\ndoor/front true\n");
  EXPECT_EQ(VelvoNotify("Any.Name", "%d", 5), 0) << "no link: nothing is sent";
}

TEST_F(StoredData, RotatesOncePastTheLimit) {
  // Ten bytes with the line break. 32758 bytes before it end at 32768 and stay; 32759 end at 32769
  // and rotate.
  const std::string record = "t 1234567\n";  // VelvoStore("t", "%d", 1234567)
  const struct {
    size_t before;  // bytes in the file before the record
    bool rotated;
  } cases[] = {
      {32768 - record.size(), false},     // reaches the limit exactly
      {32768 - record.size() + 1, true},  // passes it by one byte
      {40000, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.before);
    // One less than wanted, because the line break written after it completes the size.
    const std::string filler(c.before - 1, 'x');
    ASSERT_TRUE(vt::write_file(dir.file("velvo.unsent"), filler + "\n"));
    // Rotation must replace this older file, not append to it; without rotation it must stay as it
    // is.
    ASSERT_TRUE(vt::write_file(dir.file("velvo.unsent.old"), "previous\n"));
    EXPECT_EQ(VelvoStore("t", "%d", 1234567), 1);
    if (c.rotated) {
      EXPECT_EQ(old(), filler + "\n" + record) << "the crossing record ends the old file";
      // Rotation leaves no current file behind; the next record creates it.
      EXPECT_FALSE(vt::file_exists(dir.file("velvo.unsent")));
      EXPECT_EQ(VelvoStore("next", "%d", 1), 1);
      EXPECT_EQ(unsent(), "next 1\n");
    } else {
      EXPECT_EQ(unsent(), filler + "\n" + record);
      EXPECT_EQ(old(), "previous\n");
    }
  }
}

TEST_F(StoredData, UnopenableFileStoresNothing) {
  // A directory in the file's place makes opening it for writing fail even for root, which removed
  // write permission would not.
  ASSERT_EQ(mkdir(dir.file("velvo.unsent").c_str(), 0700), 0);
  EXPECT_EQ(VelvoStore("t", "%d", 1), 0);
  VelvoSimSetDataDir(dir.file("missing").c_str());
  EXPECT_EQ(VelvoStore("t", "%d", 1), 0);
  // A missing data directory is not created on the way.
  EXPECT_FALSE(vt::file_exists(dir.file("missing")));
}

// A notification's frame as VelvoNotify prints it.
std::string frame_of(const char *name, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *s = nullptr;
  // s starts as null and the printer allocates the text, which is freed below. %M hands fmt and a
  // pointer to the argument list to print_as_is, which formats the inner value in place, so
  // va_end() may come only after this call.
  tarn_printf(tarn_print_dynamic_buf, &s, "{%Q:%Q,%Q:%M}", "method", name, "params", print_as_is,
              fmt, &ap);
  va_end(ap);
  std::string out = s != nullptr ? s : "";
  free(s);
  return out;
}

TEST(NotifyPrinters, PrintAsIsAndPrintFile) {
  EXPECT_EQ(frame_of("N", "%d", 5), "{\"method\":\"N\",\"params\":5}");
  EXPECT_EQ(frame_of("State.Set", "{%Q:{%Q:%d}}", "ota", "percent", 25),
            "{\"method\":\"State.Set\",\"params\":{\"ota\":{\"percent\":25}}}");
  // The quote inside the string must come out escaped, and %B prints 0 as false.
  EXPECT_EQ(frame_of("S", "[%Q,%B]", "x\"y", 0), "{\"method\":\"S\",\"params\":[\"x\\\"y\",false]}");

  vt::TempDir dir;
  FILE *fp = fopen(dir.file("out").c_str(), "w");
  ASSERT_NE(fp, nullptr);
  // The length decides, not the terminator: 4 of 6 characters are written and counted.
  EXPECT_EQ(tarn_print_file("abcdef", 4, fp), 4);
  EXPECT_EQ(tarn_print_file("", 0, fp), 0);
  EXPECT_EQ(tarn_printf(tarn_print_file, fp, "{%Q:%d}", "k", 7), 7);
  // Closing flushes the buffered output, so the file is complete when it is read back.
  fclose(fp);
  EXPECT_EQ(vt::read_file(dir.file("out")), "abcd{\"k\":7}");
}

using vt::CloudTest;

TEST_F(CloudTest, SensorReadingsAreStoredAndAnnounced) {
  start_linked({"--sensor", "1"});
  std::string announced = cloud.wait_notification("DB.NewData", 5000);
  EXPECT_EQ(announced, "{\"method\":\"DB.NewData\",\"params\":true}");
  std::string state = cloud.wait_notification("State.Set", 3000);
  double t = 0;
  EXPECT_TRUE(vt::json_number(state, "$.params.sensor.temperature", &t)) << state;
  // Zero means the path was not found. A JSON-RPC notification has no id, since no reply is
  // expected.
  EXPECT_EQ(tarn_find(state.c_str(), (int) state.size(), "$.id", nullptr, nullptr), 0);
  EXPECT_TRUE(sim.wait_output("stored 1, notified 1")) << sim.output();
  std::string records = vt::read_file(data.file("velvo.unsent"));
  // rfind() with position 0 matches only at the start of the text.
  EXPECT_EQ(records.rfind("sensor {\"temperature\":", 0), 0u) << records;
  EXPECT_EQ(records.back(), '\n');
}

TEST_F(CloudTest, WithoutLinkReadingsAreStoredOnly) {
  // No password: the device never opens a link.
  ASSERT_TRUE(sim.start(data.path(), {"--sntp", cloud.sntp_url(), "--sensor", "1"}));
  EXPECT_TRUE(sim.wait_output("stored 1, notified 0")) << sim.output();
  // The reading counts as stored but never as notified, and the record is in the file all the
  // same.
  EXPECT_EQ(sim.count("notified 1"), 0u);
  EXPECT_EQ(vt::read_file(data.file("velvo.unsent")).rfind("sensor {\"temperature\":", 0), 0u);
  EXPECT_EQ(cloud.accepted(), 0);
}

}  // namespace
