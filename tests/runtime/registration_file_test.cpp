/*
 * Checks how a registration is written to service.json in a directory and read back, using real
 * files in temporary directories. The writing tests compare the file with serialize_registration,
 * then provoke refusals and look at what is left on disk. The reading tests put absent, malformed,
 * oversized or non-regular entries in the file's place and compare whole error texts, so a change
 * of wording there breaks them. Reads that might block on a FIFO go through a helper with a
 * deadline.
 */
#include "runtime/registration_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "base/unique_fd.h"
#include "runtime/runtime_dir.h"
#include "support/temp_dir.h"

namespace brindlex {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The default argument is evaluated anew at each call, and the fifth field is random too, so two
// samples differ even when they are given the same instance id.
Registration sample(std::string instance_id = random_hex_id()) {
  return Registration{std::move(instance_id), 4242, protocol_version, "/tmp/brindlex-pty-0/x.sock", random_hex_id(),
                      registration_features()};
}

// A file that cannot be opened yields an empty string, not an error.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sorted because directory iteration has no defined order. Names starting with a dot are listed
// too, so a hidden leftover would show.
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
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // The temporary file must be gone once the write has succeeded.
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

// The temporary name depends on the instance id, so a file already under that name makes the write
// fail with EEXIST. Neither the leftover nor the registration in place may change.
TEST(RegistrationFileTest, ALeftOverTemporaryFileOfTheSameInstanceRefusesTheWrite) {
  TempDir dir;
  const Registration first = sample();
  ASSERT_TRUE(write_registration(dir.path(), first));
  // Shares the id but not the other random field, so reading back first proves that again did not
  // replace it.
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
  // The byte 0xff never occurs in UTF-8, so the path cannot be put into the JSON text.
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
  // The columns count the bytes read: the truncated object is 15 bytes long, hence column 15. The
  // last case is one byte over the limit and must be reported by its size, not as a parse error
  // over blanks.
  const Case cases[] = {
      {std::nullopt, "brindlex-pty registration is unavailable: No such file or directory (os error 2)"},
      {"", "invalid brindlex-pty registration: EOF while parsing a value at line 1 column 0"},
      {"{\"instance_id\":", "invalid brindlex-pty registration: EOF while parsing a value at line 1 column 15"},
      {std::string(max_registration_file_bytes + 1, ' '),
       "invalid brindlex-pty registration: file is longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    // Removing an absent file is no error, so this also works on the first pass, and no case sees
    // the content of the one before.
    std::filesystem::remove(dir / "service.json");
    if (c.content) dir.write_file("service.json", *c.content);
    auto registration = read_registration(dir.path());
    ASSERT_FALSE(registration);
    EXPECT_EQ(registration.error().to_string(), c.error);
  }
}

// read_registration on a thread of its own, so that a read that blocks
// fails the test instead of hanging it: past the deadline, a writer opened
// on the FIFO releases the reader.
Result<Registration> read_within_deadline(const std::string& dir) {
  // The task refers to the caller's string, which stays valid because the thread is joined before
  // this function returns.
  std::packaged_task<Result<Registration>()> task([&dir] { return read_registration(dir); });
  std::future<Result<Registration>> result = task.get_future();
  std::thread reader(std::move(task));
  if (result.wait_for(10s) == std::future_status::timeout) {
    ADD_FAILURE() << "the read blocked";
    // Opening the write end wakes a reader stuck in opening the FIFO, and closing it at the end of
    // the block gives that reader end of file. O_NONBLOCK keeps this open from blocking in turn
    // when no reader is there.
    UniqueFd writer(::open((dir + "/service.json").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  reader.join();
  return result.get();
}

// What may be found in its place: no link is followed, nothing is waited
// for, and only a regular file is taken for a registration.
TEST(RegistrationFileTest, ReadsOnlyARegularFileWithoutFollowingALinkOrWaiting) {
  TempDir dir;
  TempDir elsewhere;
  // The link target holds a valid registration, so only the link itself can be the reason for a
  // refusal.
  ASSERT_TRUE(write_registration(elsewhere.path(), sample()));
  const std::string path = dir / "service.json";
  const std::string valid = elsewhere / "service.json";
  const std::string missing = elsewhere / "missing";
  const std::string not_regular = "invalid brindlex-pty registration: not a regular file";
  const std::string link = "brindlex-pty registration is unavailable: Too many levels of symbolic links (os error 40)";
  struct Case {
    const char* name;
    std::function<int()> make;
    std::string error;
  };
  const Case cases[] = {
      {"a FIFO", [&] { return ::mkfifo(path.c_str(), 0600); }, not_regular},
      {"a directory", [&] { return ::mkdir(path.c_str(), 0700); }, not_regular},
      {"a link to a registration", [&] { return ::symlink(valid.c_str(), path.c_str()); }, link},
      {"a dangling link", [&] { return ::symlink(missing.c_str(), path.c_str()); }, link},
  };
  for (const Case& c : cases) {
    // Removes a link itself and not its target, so the registration elsewhere outlives the link
    // cases.
    std::filesystem::remove(path);
    ASSERT_EQ(c.make(), 0) << c.name;
    Result<Registration> registration = read_within_deadline(dir.path());
    EXPECT_FALSE(registration) << c.name;
    if (!registration) {
      EXPECT_EQ(registration.error().to_string(), c.error) << c.name;
    }
  }
}

// 32 hexadecimal digits stand for 16 bytes.
TEST(RegistrationFileTest, IdsAreFreshLowercaseHexadecimal) {
  const std::string id = random_hex_id();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_NE(random_hex_id(), id);
  EXPECT_EQ(registration_features(), std::vector<std::string>{"rename"});
}

}  // namespace
}  // namespace brindlex
