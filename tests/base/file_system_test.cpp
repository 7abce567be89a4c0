#include "base/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "base/unique_fd.h"
#include "support/full_stream.h"
#include "support/temp_dir.h"

namespace brindlex {
namespace {

using testing::TempDir;

TEST(FileSystemTest, JoinsPathsLexically) {
  struct Case {
    std::string_view base, path, joined;
  };
  // An absolute second path replaces the base, and an empty part on either side adds no slash.
  for (const Case& c : {Case{"/a", "b", "/a/b"}, Case{"/a/", "b", "/a/b"}, Case{"", "b", "b"}, Case{"/a", "/b", "/b"},
                        Case{"a", "", "a"}, Case{"/", "b", "/b"}}) {
    EXPECT_EQ(join_path(c.base, c.path), c.joined) << c.base << " + " << c.path;
  }
}

TEST(FileSystemTest, ParentDropsTheLastComponent) {
  struct Case {
    std::string_view path;
    std::optional<std::string> parent;
  };
  // "a" has the empty path as its parent, which is not the same as none: "/" and "" have no
  // component to drop.
  for (const Case& c : {Case{"/a/b", "/a"}, Case{"/a/b/", "/a"}, Case{"/a//b", "/a"}, Case{"/a", "/"}, Case{"a/b", "a"},
                        Case{"a", ""}, Case{"/", std::nullopt}, Case{"", std::nullopt}, Case{"//", std::nullopt}}) {
    EXPECT_EQ(parent_path(c.path), c.parent) << c.path;
  }
}

TEST(FileSystemTest, SplitsOffTheLastComponentAsTheSystemReadsIt) {
  struct Case {
    std::string_view path;
    std::optional<std::pair<std::string, std::string>> parent_and_name;
  };
  // Trailing slashes and "." components are skipped, so "a/b/./." still ends in "b". A path ending
  // in ".." gives nothing, while ".b" is an ordinary name and need not be UTF-8.
  const Case cases[] = {
      {"/a/b", {{"/a", "b"}}},   {"/a/b/", {{"/a", "b"}}}, {"/a//b//", {{"/a", "b"}}},  {"a/b/.", {{"a", "b"}}},
      {"a/b/./.", {{"a", "b"}}}, {"a/b/./", {{"a", "b"}}}, {"/a", {{"/", "a"}}},        {"//a", {{"/", "a"}}},
      {"a", {{"", "a"}}},        {"a/.b", {{"a", ".b"}}},  {"a/\xff", {{"a", "\xff"}}}, {"", std::nullopt},
      {"/", std::nullopt},       {"//.", std::nullopt},    {".", std::nullopt},         {"./.", std::nullopt},
      {"..", std::nullopt},      {"/a/..", std::nullopt},  {"a/../", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<LastComponent> split = split_last_component(c.path);
    ASSERT_EQ(split.has_value(), c.parent_and_name.has_value()) << c.path;
    if (split) {
      EXPECT_EQ(std::pair(split->parent, split->name), *c.parent_and_name) << c.path;
    }
  }
}

TEST(FileSystemTest, ReadsAFileWholeUpToItsLimit) {
  TempDir dir;
  const std::string content(10000, 'x');
  const std::string path = dir.write_file("f", content);
  // A file exactly as long as the limit is still accepted. It is opened anew each round because
  // reading moves the offset.
  for (std::size_t limit : {content.size(), content.size() + 1}) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(read_to_end(file.get(), limit).value(), content);
  }
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // One byte too few makes the whole read fail instead of returning the first 9999 bytes.
  auto cut = read_to_end(file.get(), content.size() - 1);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(), "file is longer than 9999 bytes");
}

TEST(FileSystemTest, WritesEverythingAndReportsSystemErrors) {
  TempDir dir;
  const std::string path = dir / "f";
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  const std::string content(300000, 'y');
  ASSERT_TRUE(write_all(file.get(), content));
  // Read back through a second descriptor, since the first is write-only.
  UniqueFd back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(read_to_end(back.get(), content.size()).value(), content);

  // This descriptor is read-only, so the kernel refuses the write with EBADF.
  auto refused = write_all(back.get(), "z");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error(), EBADF);
}

// A stream to write to and its other end, to read back what arrived.
struct Stream {
  UniqueFd write_end;
  UniqueFd read_end;
};

Stream pipe_stream() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return Stream{UniqueFd(fds[1]), UniqueFd(fds[0])};
}

Stream socket_stream() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return Stream{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(FileSystemTest, WritesWithoutWaitingWhatFitsNowAndLeavesTheDescriptionAsItWas) {
  TempDir dir;
  const std::string path = dir / "f";
  auto file_stream = [&] {
    UniqueFd write_end(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return Stream{std::move(write_end), UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))};
  };
  struct Case {
    const char* what;
    std::function<Stream()> make;
    bool full;
  };
  const Case cases[] = {
      {"pipe", pipe_stream, false},         {"full pipe", pipe_stream, true}, {"socket", socket_stream, false},
      {"full socket", socket_stream, true}, {"file", file_stream, false},
  };
  for (const Case& c : cases) {
    Stream stream = c.make();
    if (c.full) {
      ASSERT_TRUE(testing::fill_to_the_brim(stream.write_end.get())) << c.what;
    }
    const int flags = ::fcntl(stream.write_end.get(), F_GETFL);
    Result<void> written = write_without_waiting(stream.write_end.get(), "line\n");
    EXPECT_EQ(::fcntl(stream.write_end.get(), F_GETFL), flags) << c.what;
    if (c.full) {
      ASSERT_FALSE(written) << c.what;
      EXPECT_EQ(written.error().os_error(), EAGAIN) << c.what;
    } else {
      EXPECT_TRUE(written) << c.what << ": " << written.error().to_string();
      char back[16];
      EXPECT_EQ(std::string(back, std::max<ssize_t>(::read(stream.read_end.get(), back, sizeof back), 0)), "line\n")
          << c.what;
    }
  }
}

// With no descriptor free, as when a daemon has run out of them: a
// description that is non-blocking already (the one print_error_line
// keeps) is written as it is, while a blocking one needs a description of
// its own that cannot be had.
TEST(FileSystemTest, WritesANonBlockingDescriptionWithoutOpeningAnother) {
  struct Case {
    const char* what;
    int flags;
    std::optional<int> refused;  // errno
  };
  const Case cases[] = {{"non-blocking pipe", O_NONBLOCK, std::nullopt}, {"blocking pipe", 0, EMFILE}};
  for (const Case& c : cases) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | c.flags), 0);
    const Stream stream{UniqueFd(fds[1]), UniqueFd(fds[0])};
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const UniqueFd lowest_free(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(lowest_free);
    const rlimit exhausted{static_cast<rlim_t>(lowest_free.get()), saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    const Result<void> written = write_without_waiting(stream.write_end.get(), "line\n");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    if (c.refused) {
      ASSERT_FALSE(written) << c.what;
      EXPECT_EQ(written.error().os_error(), *c.refused) << c.what;
    } else {
      EXPECT_TRUE(written) << c.what << ": " << written.error().to_string();
      char back[16];
      EXPECT_EQ(std::string(back, std::max<ssize_t>(::read(stream.read_end.get(), back, sizeof back), 0)), "line\n")
          << c.what;
    }
  }
}

TEST(FileSystemTest, CanonicalPathResolvesLinks) {
  TempDir dir;
  const std::string real = dir.make_dir("real");
  ASSERT_EQ(::symlink(real.c_str(), (dir / "link").c_str()), 0);
  // The temporary directory may itself lie behind a link, so the expected path starts from its
  // resolved form.
  const std::string canonical = canonical_path(dir.path()).value();
  EXPECT_EQ(canonical_path(dir / "link").value(), canonical + "/real");
  EXPECT_EQ(canonical_path(dir / "missing").error().os_error(), ENOENT);
}

TEST(FileSystemTest, TellsWhetherAPathStillNamesAnOpenFile) {
  struct Case {
    const char* name;
    std::function<void(const TempDir& dir)> meanwhile;
    bool named;
  };
  const Case cases[] = {
      {"nothing", [](const TempDir&) {}, true},
      {"unlinked", [](const TempDir& dir) { std::filesystem::remove(dir / "d/f"); }, false},
      {"made anew",
       [](const TempDir& dir) {
         std::filesystem::remove(dir / "d/f");
         dir.write_file("d/f", "");
       },
       false},
      {"a link to it in its place",
       [](const TempDir& dir) {
         std::filesystem::rename(dir / "d/f", dir / "g");
         std::filesystem::create_symlink(dir / "g", dir / "d/f");
       },
       false},
      {"its directory a file now",
       [](const TempDir& dir) {
         std::filesystem::remove_all(dir / "d");
         dir.write_file("d", "");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write_file("d/f", "");
    const UniqueFd file(::open((dir / "d/f").c_str(), O_RDONLY | O_CLOEXEC));
    const UniqueFd top(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    c.meanwhile(dir);
    EXPECT_EQ(names_open_file(AT_FDCWD, dir / "d/f", file.get()).value(), c.named);
    EXPECT_EQ(names_open_file(top.get(), "d/f", file.get()).value(), c.named);
  }
  EXPECT_EQ(names_open_file(AT_FDCWD, "/", -1).error().os_error(), EBADF);
}

}  // namespace
}  // namespace brindlex
