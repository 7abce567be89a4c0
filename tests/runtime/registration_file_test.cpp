#include "runtime/registration_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/runtime_dir.h"
#include "support/temp_dir.h"

namespace brindlex {
namespace {

using testing::TempDir;

Registration sample(std::string instance_id = random_hex_id()) {
  return Registration{std::move(instance_id), 4242, protocol_version, "/tmp/brindlex-pty-0/x.sock", random_hex_id(),
                      registration_features()};
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RegistrationFileTest, WritesThePrettyTextPrivatelyAndReadsItBack) {
  TempDir dir;
  const Registration registration = sample();
  ASSERT_TRUE(write_registration(dir.path(), registration));

  const std::string path = dir / "service.json";
  const std::string text = file_text(path);
  EXPECT_EQ(text, serialize_registration(registration).value());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\"features\": [\n    \"rename\"\n  ]"), std::string::npos) << text;
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"service.json"});
  EXPECT_EQ(read_registration(dir.path()).value(), registration);
}

TEST(RegistrationFileTest, ReplacesThePreviousRegistration) {
  TempDir dir;
  ASSERT_TRUE(write_registration(dir.path(), sample()));
  const Registration second = sample();
  ASSERT_TRUE(write_registration(dir.path(), second));
  EXPECT_EQ(read_registration(dir.path()).value(), second);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"service.json"});
}

TEST(RegistrationFileTest, ALeftOverTemporaryFileOfTheSameInstanceRefusesTheWrite) {
  TempDir dir;
  const Registration first = sample();
  ASSERT_TRUE(write_registration(dir.path(), first));
  const Registration again = sample(first.instance_id);
  dir.write_file(temporary_registration_name(first.instance_id), "left over");

  auto written = write_registration(dir.path(), again);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().os_error(), EEXIST);
  EXPECT_EQ(read_registration(dir.path()).value(), first);
  EXPECT_EQ(file_text(dir / temporary_registration_name(first.instance_id)), "left over");
}

TEST(RegistrationFileTest, ASocketPathThatIsNotUtf8FailsBeforeAnyFileIsMade) {
  TempDir dir;
  Registration registration = sample();
  registration.socket = "/tmp/\xff.sock";
  auto written = write_registration(dir.path(), registration);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "path contains invalid UTF-8 characters");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(RegistrationFileTest, ReadingTellsAMissingFileFromUnusableContent) {
  TempDir dir;
  struct Case {
    std::optional<std::string> content;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, "brindlex-pty registration is unavailable: No such file or directory (os error 2)"},
      {"", "invalid brindlex-pty registration: EOF while parsing a value at line 1 column 0"},
      {"{\"instance_id\":", "invalid brindlex-pty registration: EOF while parsing a value at line 1 column 15"},
      {std::string(max_registration_file_bytes + 1, ' '),
       "invalid brindlex-pty registration: file is longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir / "service.json");
    if (c.content) dir.write_file("service.json", *c.content);
    auto registration = read_registration(dir.path());
    ASSERT_FALSE(registration);
    EXPECT_EQ(registration.error().to_string(), c.error);
  }
  std::filesystem::remove(dir / "service.json");
  dir.make_dir("service.json");
  EXPECT_EQ(read_registration(dir.path()).error().chain().front(), "brindlex-pty registration is unavailable");
}

TEST(RegistrationFileTest, IdsAreFreshLowercaseHexadecimal) {
  const std::string id = random_hex_id();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_NE(random_hex_id(), id);
  EXPECT_EQ(registration_features(), std::vector<std::string>{"rename"});
}

}  // namespace
}  // namespace brindlex
