// Password values never reach a log: the masking itself, and the frames a
// simulator logs at debug level.
#include <string>

#include "../../src/agent/agent_internal.h"
#include "test_cloud.h"

namespace {

// Masking replaces the value and keeps the rest as it was, including a length in front of the
// frame, which is not recomputed. The name may come after the value, so the whole object has to be
// looked at. In a plain command the rest of the line is masked, and a name must match in full:
// mydevice.pass is left alone.
TEST(SecretMask, MasksPasswordValuesOnly) {
  const struct {
    const char *text, *shown;
  } cases[] = {
      {R"(37 {"id":1,"method":"Sys.Set","params":{"name":"device.pass","value":"pw"}})",
       R"(37 {"id":1,"method":"Sys.Set","params":{"name":"device.pass","value":"***"}})"},
      {R"({"params":{"value":"pw","name":"wifi.sta.pass"},"method":"Sys.Set"})",
       R"({"params":{"value":"***","name":"wifi.sta.pass"},"method":"Sys.Set"})"},
      // Escapes in the name do not hide it.
      {R"({"params":{"name":"device\u002epass","value":"pw"}})",
       R"({"params":{"name":"device\u002epass","value":"***"}})"},
      {R"({"params":{"name":"device.name","value":"pw"}})",
       R"({"params":{"name":"device.name","value":"pw"}})"},
      {R"({"params":{"filename":"velvo.cfg","data":"ZGV2"}})",
       R"({"params":{"filename":"velvo.cfg","data":"***"}})"},
      {R"({"id":2,"result":{"filename":"velvo.cfg","offset":0,"left":0,"data":"ZGV2"}})",
       R"({"id":2,"result":{"filename":"velvo.cfg","offset":0,"left":0,"data":"***"}})"},
      {R"({"id":2,"result":{"filename":"other","data":"ZGV2"}})",
       R"({"id":2,"result":{"filename":"other","data":"ZGV2"}})"},
      {R"({"ssid":"home","pass":"pw"})", R"({"ssid":"home","pass":"***"})"},
      {"set wifi.sta.pass pw and more\r\nnext", "set wifi.sta.pass ***\r\nnext"},
      {"device.pass pw", "device.pass ***"},
      {"mydevice.pass pw", "mydevice.pass pw"},
      {"not json {\"value\":", "not json {\"value\":"},
  };
  for (const auto &c : cases) EXPECT_EQ(velvo::mask_secrets(c.text), c.shown) << c.text;
}

using vt::CloudTest;

TEST_F(CloudTest, FramesAreLoggedWithPasswordsMasked) {
  start_linked({"--log-level", "3"});
  std::string reply = cloud.call("Sys.Set", R"({"name":"device.pass","value":"hunter2"})");
  // Without a stored password the searches below would pass for nothing.
  ASSERT_NE(reply.find("\"result\":{\"result\":0}"), std::string::npos) << reply;
  // The configuration now holds the password; reading it back is logged too.
  reply = cloud.call("FS.Get", R"({"filename":"velvo.cfg"})");
  std::string data = vt::json_string(reply, "$.result.data");
  // data is the configuration in Base64 and gives the password away as surely as plain text. It
  // must not be empty, as find() reports an empty string in any output.
  ASSERT_FALSE(data.empty()) << reply;
  EXPECT_TRUE(sim.wait_output(R"("params":{"name":"device.pass","value":"***"}})"))
      << sim.output();
  EXPECT_TRUE(sim.wait_output(R"("filename":"velvo.cfg","offset":0,"left":0,"data":"***"}})"))
      << sim.output();
  ASSERT_TRUE(sim.input("set wifi.sta.pass topsecret\n"));
  // The output is copied after the command has ended, so that what it logged is in the text
  // searched below.
  EXPECT_TRUE(sim.wait_output("--- CLI output end")) << sim.output();
  std::string out = sim.output();
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_EQ(out.find(data), std::string::npos) << out;
  EXPECT_EQ(out.find("topsecret"), std::string::npos) << out;
  // Shows that the command stored the real password, so its absence from the output is not due to
  // a command that failed.
  EXPECT_NE(vt::read_file(cfg()).find("wifi.sta.pass topsecret"), std::string::npos);
}

}  // namespace
