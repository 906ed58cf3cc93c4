// The file methods as the cloud calls them on a running simulator: chunked
// reads, writes and appends, rename and remove, listing, and names that
// would leave the data directory.
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tarn.h"
#include "test_cloud.h"

namespace {

using vt::CloudTest;
using vt::json_string;

// The bytes of the Base64 string at path.
std::string base64_at(const std::string &json, const std::string &path) {
  // Decoded bytes are fewer than their Base64 text, which is itself part of the JSON, so this size
  // is enough. A negative result, as for a missing string, becomes an empty one; callers that must
  // tell the two apart check the keys as well.
  std::vector<char> buf(json.size() + 1);
  int n = tarn_get_base64(json.c_str(), (int) json.size(), path.c_str(), buf.data(),
                          (int) buf.size());
  return std::string(buf.data(), (size_t) std::max(n, 0));
}

// Quoted standard Base64 of bytes, for requests.
std::string b64(const std::string &bytes) {
  // Every started group of three bytes takes four characters, plus the closing NUL. One byte needs
  // 4 + 1 = 5, which is 0 + 5 here; four bytes need 9, which is 4 + 5.
  std::vector<char> out(bytes.size() / 3 * 4 + 5);
  cx_base64_encode(reinterpret_cast<const unsigned char *>(bytes.data()), (int) bytes.size(),
                   out.data());
  return "\"" + std::string(out.data()) + "\"";
}

// The bytes run 3, 10, 17 and so on, modulo 256. As 7 is odd, any 256 in a row hold every byte
// value once, NUL and values above 127 included, so content treated as text would show up as
// damaged.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char) (i * 7 + 3);
  return s;
}

// Each test gets its own linked device. It prepares and inspects files directly through file(),
// and acts on them through cloud.call(), so replies are compared with what is really on disk.
class FileMethods : public CloudTest {
 protected:
  // The data directory is "dev" inside root, so that a file beside it
  // shows whether a name escaped.
  void SetUp() override {
    CloudTest::SetUp();
    // A fatal failure or a skip in the base SetUp() only returns from that function. Without this
    // check the device would be started on a half-prepared fixture.
    if (HasFatalFailure() || IsSkipped()) return;
    dir = root.file("dev");
    // The directory must exist before the device starts, because it is handed over as the data
    // directory.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    start_linked({"--data-dir", dir});
  }
  std::string file(const std::string &name) const { return dir + "/" + name; }

  vt::TempDir root;
  std::string dir;
};

// The reply's "left" is the size less the offset and the bytes returned: 1000 - 100 - 10 = 890.
// Without "len" a chunk is 512 bytes, leaving 488. Past the end it is 0, not negative.
TEST_F(FileMethods, GetReadsInChunksUntilNothingIsLeft) {
  const std::string content = pattern(1000);
  ASSERT_TRUE(vt::write_file(file("blob"), content));
  const struct {
    const char *params;
    size_t from, count;
    int left;
  } cases[] = {
      {"{\"filename\":\"blob\"}", 0, 512, 488},
      {"{\"filename\":\"blob\",\"offset\":512}", 512, 488, 0},
      {"{\"filename\":\"blob\",\"offset\":100,\"len\":10}", 100, 10, 890},
      {"{\"filename\":\"blob\",\"offset\":2000}", 2000, 0, 0},  // nothing left past the end
      {"{\"filename\":\"blob\",\"len\":0}", 0, 0, 1000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.params);
    std::string reply = cloud.call("FS.Get", c.params);
    // The comparison covers the order of the keys as well as their presence.
    EXPECT_EQ(vt::json_keys(reply, "$.result"),
              (std::vector<std::string>{"filename", "offset", "left", "data"}))
        << reply;
    EXPECT_EQ(json_string(reply, "$.result.filename"), "blob");
    EXPECT_EQ(vt::json_value(reply, "$.result.offset"), (double) c.from);
    EXPECT_EQ(vt::json_value(reply, "$.result.left"), c.left);
    // substr() throws when the start lies beyond the end, as with offset 2000 in 1000 bytes, so it
    // is called only where bytes are expected.
    EXPECT_EQ(base64_at(reply, "$.result.data"),
              c.count > 0 ? content.substr(c.from, c.count) : "");
  }
}

// Bad parameters give -32602, the JSON-RPC code for them, while a failure in carrying out the read
// gives 500. Only errors that come from the system carry the file and its errno.
TEST_F(FileMethods, GetErrors) {
  ASSERT_TRUE(vt::write_file(file("blob"), "abc"));
  const struct {
    const char *params;
    int code;
    std::string message;
    int err;  // errno in the data, 0 for none
  } cases[] = {
      {"{\"filename\":\"nofile\"}", 500, "no such file: " + file("nofile"), ENOENT},
      {"{\"offset\":1}", -32602, "filename required (a file name)", 0},
      {"{\"filename\":\"\"}", -32602, "filename is empty", 0},
      {"{\"filename\":\"blob\",\"len\":-1}", 500, "OOM", 0},
      // A seek that cannot be done is not reported as bytes from the start.
      {"{\"filename\":\"blob\",\"offset\":-2}", 500,
       "cannot read " + file("blob") + ": Invalid argument", EINVAL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.params);
    std::string reply = cloud.call("FS.Get", c.params);
    EXPECT_EQ(vt::json_value(reply, "$.error.code"), c.code) << reply;
    EXPECT_EQ(json_string(reply, "$.error.message"), c.message);
    if (c.err != 0) {
      EXPECT_EQ(vt::json_keys(reply, "$.error.data"), (std::vector<std::string>{"file", "errno"}));
      std::string name = json_string(c.params, "$.filename");
      EXPECT_EQ(json_string(reply, "$.error.data.file"), file(name));  // where the device keeps it
      EXPECT_EQ(vt::json_value(reply, "$.error.data.errno"), c.err);
    } else {
      // Where no errno applies, the "data" member must be absent altogether, not merely empty.
      EXPECT_EQ(tarn_find(reply.c_str(), (int) reply.size(), "$.error.data", nullptr, nullptr),
                0);
    }
  }
}

// The steps build on one another: each row's content is what the file holds after it, so refused
// steps repeat the "X" of the step before. "written" counts the bytes of that call alone, 6 for "
// world" although the file then has 11.
TEST_F(FileMethods, PutReplacesAndAppends) {
  // The explicit length keeps the NUL, at which a plain literal would end. The total is 256 + 2 =
  // 258 bytes. That step also sends "append":1, which is not the JSON value true and so replaces
  // the file.
  const std::string all_bytes = pattern(256) + std::string("\0\xff", 2);
  const struct {
    std::string params;
    int written;  // -1: refused
    std::string content;
    std::string refusal = "";
  } steps[] = {
      {"{\"filename\":\"f\",\"data\":" + b64("hello") + "}", 5, "hello"},
      {"{\"filename\":\"f\",\"data\":" + b64(" world") + ",\"append\":true}", 6, "hello world"},
      {"{\"filename\":\"f\",\"data\":" + b64("X") + ",\"append\":false}", 1, "X"},
      {"{\"filename\":\"f\",\"data\":12}", -1, "X", "data required (Base64 text)"},
      {"{\"data\":" + b64("Y") + "}", -1, "X", "filename required (a file name)"},
      {"{\"data\":" + b64(all_bytes) + ",\"filename\":\"f\",\"append\":1}", 258, all_bytes},
      {"{\"filename\":\"f\",\"data\":\"\"}", 0, ""},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.params);
    std::string reply = cloud.call("FS.Put", s.params);
    if (s.written >= 0) {
      EXPECT_EQ(vt::json_keys(reply, "$.result"),
                (std::vector<std::string>{"filename", "written"}))
          << reply;
      EXPECT_EQ(json_string(reply, "$.result.filename"), "f");
      EXPECT_EQ(vt::json_value(reply, "$.result.written"), s.written);
    } else {
      EXPECT_EQ(vt::json_value(reply, "$.error.code"), -32602) << reply;
      EXPECT_EQ(json_string(reply, "$.error.message"), s.refusal);
    }
    EXPECT_EQ(vt::read_file(file("f")), s.content);
  }
  // Appending creates a missing file.
  std::string reply =
      cloud.call("FS.Put", "{\"filename\":\"g\",\"data\":" + b64("new") + ",\"append\":true}");
  EXPECT_EQ(vt::json_value(reply, "$.result.written"), 3) << reply;
  EXPECT_EQ(vt::read_file(file("g")), "new");

  // Text that is not Base64 is refused, in either mode, and the file stays.
  for (const char *data : {"\"aGk\"", "\"a$==\"", "\"aG=k\"", "\"YQ==YQ==\"", "\"aGk \""}) {
    // The texts are, in turn, short of padding, holding a foreign character, padded in the middle,
    // continued after the padding, and ended by a space. In append mode, even a part that would
    // decode must not be added to "new".
    for (const char *append : {"false", "true"}) {
      SCOPED_TRACE(std::string(data) + " append " + append);
      reply = cloud.call("FS.Put", std::string("{\"filename\":\"g\",\"data\":") + data +
                                       ",\"append\":" + append + "}");
      EXPECT_EQ(vt::json_value(reply, "$.error.code"), -32602) << reply;
      EXPECT_EQ(json_string(reply, "$.error.message"), "data is not Base64");
      EXPECT_EQ(vt::read_file(file("g")), "new");
    }
  }
}

// Replacing a file keeps its mode: the configuration, written by the
// device with 0600, does not become readable by others through FS.Put.
TEST_F(FileMethods, PutKeepsTheModeOfTheFileItReplaces) {
  struct stat st;
  ASSERT_EQ(stat(file("velvo.cfg").c_str(), &st), 0);
  // The starting mode is asserted first, as the later comparison would mean little without it. The
  // mask drops the file type bits that stat() also reports.
  ASSERT_EQ(st.st_mode & 0777, 0600u);
  std::string cfg = vt::read_file(file("velvo.cfg"));
  // The same content is written back, so the device's configuration stays valid and only the mode
  // can differ.
  std::string reply = cloud.call("FS.Put", "{\"filename\":\"velvo.cfg\",\"data\":" + b64(cfg) + "}");
  EXPECT_EQ(vt::json_value(reply, "$.result.written"), (double) cfg.size()) << reply;
  // The path is looked up again, so this sees whichever file bears the name now, even if the
  // content went into a new file that was then moved into place.
  ASSERT_EQ(stat(file("velvo.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileMethods, RenameReplacesAndRemoveDeletes) {
  ASSERT_TRUE(vt::write_file(file("a"), "from a"));
  ASSERT_TRUE(vt::write_file(file("b"), "old b"));
  ASSERT_TRUE(vt::write_file(file("c"), "keep c"));

  // Both files exist, so this covers replacing a destination: "old b" has to give way to the
  // content of "a".
  std::string reply = cloud.call("FS.Rename", "{\"src\":\"a\",\"dst\":\"b\"}");
  EXPECT_TRUE(vt::json_is_true(reply, "$.result"))
      << reply;
  EXPECT_EQ(vt::read_file(file("b")), "from a");
  EXPECT_FALSE(vt::file_exists(file("a")));

  reply = cloud.call("FS.Rename", "{\"src\":\"b\"}");
  EXPECT_EQ(vt::json_value(reply, "$.error.code"), -32602) << reply;
  EXPECT_EQ(json_string(reply, "$.error.message"), "dst required (a file name)");

  // A failed rename leaves the destination in place; the error says why
  // in words, with the device's own path.
  reply = cloud.call("FS.Rename", "{\"src\":\"nosuch\",\"dst\":\"c\"}");
  EXPECT_EQ(vt::json_value(reply, "$.error.code"), 500) << reply;
  EXPECT_EQ(json_string(reply, "$.error.message"), "no such file: " + file("nosuch"));
  EXPECT_EQ(json_string(reply, "$.error.data.file"), file("nosuch"));
  EXPECT_EQ(vt::read_file(file("c")), "keep c");

  reply = cloud.call("FS.Remove", "{\"filename\":\"b\"}");
  EXPECT_TRUE(vt::json_is_true(reply, "$.result"))
      << reply;
  EXPECT_FALSE(vt::file_exists(file("b")));
  // Removing the same name again is an error rather than a silent success.
  reply = cloud.call("FS.Remove", "{\"filename\":\"b\"}");
  EXPECT_EQ(vt::json_value(reply, "$.error.code"), 500) << reply;
  EXPECT_EQ(json_string(reply, "$.error.message"), "no such file: " + file("b"));
  EXPECT_EQ(vt::json_value(reply, "$.error.data.errno"), ENOENT);
  reply = cloud.call("FS.Remove", "{}");
  EXPECT_EQ(json_string(reply, "$.error.message"), "filename required (a file name)") << reply;
}

TEST_F(FileMethods, NamesStayInsideTheDataDirectory) {
  ASSERT_TRUE(vt::write_file(root.file("outside"), "private"));
  // This name is exactly at the limit. If the 50-byte name below were cut to 49 instead of
  // refused, it would hit this file, and FS.Remove would delete it.
  const std::string longest(49, 'n');
  ASSERT_TRUE(vt::write_file(file(longest), "x"));
  ASSERT_TRUE(vt::write_file(file("one"), "1"));
  // Each refused with the reason in words (the name, where it is text).
  const std::string kOnlyHere = " is not allowed: only a file of the device's directory, named "
                                "without '/' or '\\' and not . or ..";
  const struct {
    std::string json, why;  // the name as JSON text; what the message says after the parameter
  } names[] = {
      {std::string(50, 'n'), " is longer than 49 bytes"},
      {"..", " \"..\"" + kOnlyHere},
      {".", " \".\"" + kOnlyHere},
      {"../outside", " \"../outside\"" + kOnlyHere},
      {"sub/x", " \"sub/x\"" + kOnlyHere},
      {"..\\\\outside", " \"..\\outside\"" + kOnlyHere},
      {"\\u0000x", " holds a NUL byte"},
  };
  struct Method {
    const char *name, *param;
    // Builds the parameters with the bad name in the one place under test and proper values
    // elsewhere, so nothing but that name can cause the refusal. FS.Rename appears twice, once for
    // each of its names.
    std::string (*params)(const std::string &quoted);
  };
  const Method methods[] = {
      {"FS.Get", "filename", [](const std::string &q) { return "{\"filename\":" + q + "}"; }},
      {"FS.Remove", "filename", [](const std::string &q) { return "{\"filename\":" + q + "}"; }},
      {"FS.Put", "filename",
       [](const std::string &q) { return "{\"filename\":" + q + ",\"data\":\"eHl6\"}"; }},
      {"FS.Rename", "src",
       [](const std::string &q) { return "{\"src\":" + q + ",\"dst\":\"moved\"}"; }},
      {"FS.Rename", "dst",
       [](const std::string &q) { return "{\"src\":\"one\",\"dst\":" + q + "}"; }},
  };
  // Seven names through five entries make 35 calls, each of which must be refused before anything
  // on disk changes.
  for (const Method &m : methods) {
    for (const auto &name : names) {
      std::string params = m.params("\"" + name.json + "\"");
      SCOPED_TRACE(std::string(m.name) + " " + params);
      std::string reply = cloud.call(m.name, params);
      EXPECT_EQ(vt::json_value(reply, "$.error.code"), -32602) << reply;
      // The message starts with the parameter at fault, so for FS.Rename it tells whether src or
      // dst was refused.
      EXPECT_EQ(json_string(reply, "$.error.message"), m.param + name.why);
    }
  }
  // Checked after all the calls, these show that no refusal had a side effect: the outer file was
  // neither overwritten nor removed, "one" was not renamed to a bad destination, and the directory
  // itself is still there.
  EXPECT_EQ(vt::read_file(root.file("outside")), "private");
  EXPECT_TRUE(vt::file_exists(file(longest)));
  EXPECT_EQ(vt::read_file(file("one")), "1");
  EXPECT_TRUE(vt::file_exists(dir));
  // 49 bytes is the longest name taken.
  std::string reply = cloud.call("FS.Get", "{\"filename\":\"" + longest + "\"}");
  EXPECT_EQ(json_string(reply, "$.result.filename"), longest) << reply;
}

TEST_F(FileMethods, ListMountAndFormat) {
  ASSERT_TRUE(vt::write_file(file("one"), "1"));
  ASSERT_TRUE(vt::write_file(file("two"), "2"));
  std::string reply = cloud.call("FS.List", "{\"ignored\":1}");
  std::vector<std::string> names = vt::json_strings(reply, "$.result");
  // A directory is listed in no particular order, so the names are sorted before comparing. The
  // third one, velvo.cfg, is the device's own file.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "velvo.cfg"})) << reply;

  for (const char *name : {"one", "two", "velvo.cfg"}) {
    cloud.call("FS.Remove", std::string("{\"filename\":\"") + name + "\"}");
  }
  reply = cloud.call("FS.List");
  // The raw text is searched because an empty listing must be an empty array, which a list of
  // extracted names could not tell from a missing result.
  EXPECT_NE(reply.find("\"result\":[]"), std::string::npos) << reply;

  for (const char *method : {"FS.Mount", "FS.Format"}) {
    reply = cloud.call(method, "{\"path\":\"/x\"}");
    EXPECT_TRUE(vt::json_is_true(reply, "$.result"))
        << reply;
  }
  // rmdir() succeeds only on an empty directory, so this also confirms that the removals, mount
  // and format left nothing behind. With the directory gone, the listing has to report an error
  // instead of an empty array.
  ASSERT_EQ(rmdir(dir.c_str()), 0);
  reply = cloud.call("FS.List");
  EXPECT_EQ(vt::json_value(reply, "$.error.code"), 400) << reply;
  EXPECT_EQ(json_string(reply, "$.error.message"), "cannot open dir");
}

}  // namespace
