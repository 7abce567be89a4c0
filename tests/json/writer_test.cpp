/*
 * Checks byte for byte what `Writer` appends to a caller's string, in its compact and pretty
 * forms. Calls on a writer chain in document order, with `key` before the value of an object
 * member. Two tests pass the result to `Reader`, so escaped and repaired text must also be
 * readable.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace brindlex::json {
namespace {

TEST(WriterTest, EscapesOnlyWhatJsonRequires) {
  std::string out;
  Writer(out).string("\"\\\t\x1b\xc3\xa9/\x7f\b\f\n\r\x01");
  EXPECT_EQ(out, R"("\"\\\t\u001b)"
                 "\xc3\xa9/\x7f"
                 R"(\b\f\n\r\u0001")");
}

TEST(WriterTest, SizesStringsAsWritten) {
  for (std::string_view text : {"", "plain", "\"\\\t\x1b\xc3\xa9/\x7f\b\f\n\r\x01", "\x1f\x20"}) {
    std::string out;
    Writer(out).string(text);
    EXPECT_EQ(escaped_string_size(text), out.size()) << out;
  }
}

TEST(WriterTest, WritesCompactDocuments) {
  std::string out;
  Writer json(out);
  json.begin_object().key("type").string("x").key("n").unsigned_number(18446744073709551615u);
  json.key("d").signed_number(-9).key("list").string_list({}).key("b").boolean(false).key("z").null();
  json.key("nested").begin_array().begin_object().end_object().string_list({"a", "b"}).end_array().end_object();
  EXPECT_EQ(out,
            R"({"type":"x","n":18446744073709551615,"d":-9,"list":[],"b":false,"z":null,"nested":[{},["a","b"]]})");
}

TEST(WriterTest, WritesThePrettyForm) {
  std::string out;
  Writer json(out, Style::Pretty);
  json.begin_object().key("a").unsigned_number(1).key("empty").string_list({}).key("list").string_list({"x", "y"});
  json.key("o").begin_object().end_object().end_object();
  EXPECT_EQ(out, "{\n  \"a\": 1,\n  \"empty\": [],\n  \"list\": [\n    \"x\",\n    \"y\"\n  ],\n  \"o\": {}\n}");
}

TEST(WriterTest, ReplacesBrokenTextBytesAndRefusesBrokenPaths) {
  std::string out;
  Writer json(out);
  // The literal is split so that `b` is not taken as another hex digit of `\xff`. The stray byte
  // and the cut-off sequence `\xe2\x82` each become a single U+FFFD.
  json.string(
      "a\xff"
      "b\xe2\x82");
  EXPECT_EQ(out,
            "\"a\xef\xbf\xbd"
            "b\xef\xbf\xbd\"");
  Reader reader(out);
  EXPECT_TRUE(reader.read_text());

  std::string path_out;
  Writer paths(path_out);
  EXPECT_TRUE(paths.path("/home/\xc3\xa9"));
  EXPECT_EQ(path_out, "\"/home/\xc3\xa9\"");
  auto broken = paths.path("/tmp/\xff");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), "path contains invalid UTF-8 characters");
}

TEST(WriterTest, TextsReadBackUnchanged) {
  std::string text;
  for (int c = 1; c < 0x80; ++c) text.push_back(static_cast<char>(c));
  // The zero byte is added as a counted string because a plain literal would end at it.
  text += std::string(1, '\0') + "\xf0\x9f\x98\x80\xe2\x80\xa8";
  std::string out;
  Writer(out).string(text);
  Reader reader(out);
  EXPECT_EQ(reader.read_text().value(), text);
}

}  // namespace
}  // namespace brindlex::json
