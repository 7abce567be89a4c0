/*
 * Pins the paths that the runtime directory code derives from the environment, a runtime name and
 * the user id. The tests follow the derivation from the default base directory, through the name
 * check that appends one component to it, to the per-user socket directory and the socket file
 * named by a digest. Environment variables belong to the whole process, so the tests set them
 * through scoped objects just around the calls that read them.
 */
#include "runtime/runtime_dir.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "base/file_system.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace brindlex {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// std::nullopt means that the variable is unset, which differs from set but empty.
struct StateEnv {
  std::optional<std::string> xdg_state_home, home, tmpdir;
};

// The result is computed before the three scoped objects are destroyed, so the call sees the three
// settings together.
std::string base_under(const StateEnv& env) {
  ScopedEnv xdg("XDG_STATE_HOME", env.xdg_state_home);
  ScopedEnv home("HOME", env.home);
  ScopedEnv tmpdir("TMPDIR", env.tmpdir);
  return default_runtime_base();
}

// A relative or empty XDG_STATE_HOME is passed over in favour of HOME, and a trailing slash is not
// doubled. TMPDIR is set throughout to show that it has no influence.
TEST(RuntimeDirTest, DefaultBaseFollowsStateHomeThenHome) {
  struct Case {
    StateEnv env;
    std::string base;
  };
  const Case cases[] = {
      {{"/state", "/home/u", "/t"}, "/state/brindlex/pty"},
      {{"/state/", "/home/u", "/t"}, "/state/brindlex/pty"},
      {{"state", "/home/u", "/t"}, "/home/u/.local/state/brindlex/pty"},
      {{"", "/home/u", "/t"}, "/home/u/.local/state/brindlex/pty"},
      {{std::nullopt, "/home/u/", "/t"}, "/home/u/.local/state/brindlex/pty"},
      // A set HOME counts even when empty.
      {{std::nullopt, "", "/t"}, ".local/state/brindlex/pty"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base_under(c.env), c.base) << c.env.xdg_state_home.value_or("(unset)") << " "
                                         << c.env.home.value_or("(unset)");
  }
}

TEST(RuntimeDirTest, DefaultBaseWithoutHomeTakesThePasswordDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr) GTEST_SKIP() << "this user has no password database entry";
  EXPECT_EQ(base_under({std::nullopt, std::nullopt, "/t"}), join_path(entry->pw_dir, ".local/state/brindlex/pty"));
}

// Only the exact names "." and ".." are special: "..." and ".hidden" pass. A relative base is kept
// as it is.
TEST(RuntimeDirTest, AcceptsNamesOfLettersDigitsDotsUnderscoresAndDashes) {
  for (std::string_view name : {"a", "default", "...", "-x", "A.b_C-9", ".hidden"}) {
    EXPECT_EQ(resolve_runtime_dir(std::string("/dir"), name).value(), cat("/dir/", name));
  }
  EXPECT_EQ(resolve_runtime_dir(std::string("relative/"), "n").value(), "relative/n");
  ScopedEnv xdg("XDG_STATE_HOME", std::string("/state"));
  EXPECT_EQ(resolve_runtime_dir(std::nullopt, "n").value(), "/state/brindlex/pty/n");
}

// The name appears in the message quoted and escaped: a newline as \n and an invalid byte as \xFF.
// Valid UTF-8 outside ASCII is refused as well but shown unescaped.
TEST(RuntimeDirTest, RefusesOtherNamesShowingThemQuoted) {
  struct Case {
    std::string name, shown;
  };
  const Case cases[] = {
      {"", R"("")"},
      {".", R"(".")"},
      {"..", R"("..")"},
      {"a/b", R"("a/b")"},
      {"a b", R"("a b")"},
      {"q\"\n", R"("q\"\n")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xFF")"},
  };
  for (const Case& c : cases) {
    auto dir = resolve_runtime_dir(std::string("/dir"), c.name);
    ASSERT_FALSE(dir) << c.name;
    EXPECT_EQ(dir.error().to_string(),
              cat("invalid runtime name ", c.shown, "; use letters, digits, '.', '_', or '-'"));
  }
}

TEST(RuntimeDirTest, SocketDirIsPerUserUnderItsBase) {
  const std::string user_dir = cat("brindlex-pty-", ::geteuid());
  struct Case {
    std::optional<std::string> configured;
    std::string result;
  };
  // The '..' check looks at whole components, so "/a/..b" passes while "/a/.." fails. "../x"
  // breaks both rules and gets the message about absolute paths, which fixes the order of the
  // checks.
  const Case cases[] = {
      {std::nullopt, "/tmp/" + user_dir},
      {"/run/x", "/run/x/" + user_dir},
      {"/run/x/", "/run/x/" + user_dir},
      {"/a/..b", "/a/..b/" + user_dir},
      {"", "BRINDLEX_PTY_SOCKET_DIR must be an absolute path"},
      {"run/x", "BRINDLEX_PTY_SOCKET_DIR must be an absolute path"},
      {"../x", "BRINDLEX_PTY_SOCKET_DIR must be an absolute path"},
      {"/run/x/../y", "BRINDLEX_PTY_SOCKET_DIR must not contain '..'"},
      {"/a/..", "BRINDLEX_PTY_SOCKET_DIR must not contain '..'"},
      {"/../a", "BRINDLEX_PTY_SOCKET_DIR must not contain '..'"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("BRINDLEX_PTY_SOCKET_DIR", c.configured);
    auto dir = socket_dir();
    // One expected string serves both outcomes: the path on success, the error text otherwise.
    EXPECT_EQ(dir ? *dir : dir.error().to_string(), c.result) << c.configured.value_or("(unset)");
  }
}

TEST(RuntimeDirTest, SocketFileIsNamedByTheCanonicalDirectorysDigest) {
  const std::string path = socket_path_for("/s", "/state/brindlex/pty/n").value();
  const std::string name = path.substr(3);
  EXPECT_EQ(path.substr(0, 3), "/s/");
  // 32 digits plus the five characters of ".sock". This has to be an ASSERT, since substr(32)
  // throws on a shorter name.
  ASSERT_EQ(name.size(), 32 + 5);
  EXPECT_EQ(name.substr(32), ".sock");
  // The name keeps the first 32 of the digest's 64 hexadecimal digits.
  EXPECT_EQ(name.substr(0, 32), lower_hex(sha256("/state/brindlex/pty/n").value()).substr(0, 32));
  EXPECT_EQ(socket_path_for("/s", "/state/brindlex/pty/n").value(), path);
  EXPECT_NE(socket_path_for("/s", "/state/brindlex/pty/m").value(), path);

  // A directory reached through a link names the socket of its canonical path.
  TempDir dir;
  const std::string real = dir.make_dir("real");
  ASSERT_EQ(::symlink(real.c_str(), (dir / "link").c_str()), 0);
  // Both sides are made canonical, because the temporary directory may itself lie behind a link.
  EXPECT_EQ(socket_path_for("/s", canonical_path(dir / "link").value()).value(),
            socket_path_for("/s", canonical_path(real).value()).value());
}

}  // namespace
}  // namespace brindlex
