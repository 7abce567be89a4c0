/*
 * Drives a TerminalRegistry with real child processes on real pseudo-terminals and checks what its
 * callers may rely on. Requests go from the registry to the actor behind each terminal, and
 * effects are read back through the replay, the stored record, the screen snapshot or subscriber
 * events. Since children run at their own pace, the tests poll with eventually() or wait on
 * signals. Calls that could block run through returns_within(), whose rescue frees them so that a
 * regression ends in a failure. Many later tests deliberately block an actor, a writer or a lock
 * and check that the rest still answers.
 */
#include "registry/terminal_registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "support/temp_dir.h"
#include "terminal/terminal_handle.h"
#include "terminal/terminal_harness.h"
#include "terminal/writer_backlog.h"

namespace brindlex {
namespace {

using namespace testing;

// Folds success and failure into one string, so that a single comparison covers both and a
// mismatch prints the actual error.
std::string error_text(const Result<void>& result) { return result ? "ok" : result.error().to_string(); }

// Runs `call` on a thread of its own; whether it returned within `bound`.
// When it has not, `rescue` is given the signal that fires on its return
// and must free it, so that a regression fails the test instead of hanging
// it.
bool returns_within(std::chrono::seconds bound, const std::function<void()>& call,
                    const std::function<void(const SignalReceiver& returned)>& rescue) {
  auto returned = make_signal();
  // The sender moves into the thread and is reset once the call is over, which fires the signal
  // the receiver waits for. The lambda is mutable because the reset changes its captured sender.
  std::thread caller([&, done = std::move(returned.first)]() mutable {
    call();
    done.reset();
  });
  const bool in_time = fires_within(returned.second, bound);
  if (!in_time) rescue(returned.second);
  // The join has no bound of its own. If rescue fails to free the call, the test hangs here after
  // all.
  caller.join();
  return in_time;
}

// The child's terminal opened from the test's side, as any process of the
// user may open it; never the test's controlling terminal.
UniqueFd open_terminal(const std::string& path) {
  // O_NONBLOCK keeps a read from waiting when the bytes that poll reported have been taken by the
  // child in the meantime.
  return UniqueFd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

// Whether bytes sent to the terminal wait unread in its input, that is the
// writer has handed them over.
bool input_waits_unread(const std::string& path) {
  // The terminal is opened anew at each attempt, so a failed open is simply tried again. Linux
  // counts just completed lines for FIONREAD in canonical mode, so the child must have set raw
  // mode before plain bytes show up here.
  return eventually([&] {
    UniqueFd terminal = open_terminal(path);
    int unread = 0;
    return terminal.valid() && ioctl(terminal.get(), FIONREAD, &unread) == 0 && unread > 0;
  });
}

// Reads the terminal's input until `done` fires, which frees a writer that
// waits for the child to read.
void drain_until(const std::string& path, const SignalReceiver& done) {
  UniqueFd terminal = open_terminal(path);
  char buffer[4096];
  while (!fired(done)) {
    // The wait of 10 ms bounds how late the signal is noticed. If the open failed, poll ignores
    // the negative descriptor and merely times out, so the loop still ends with the signal.
    pollfd ready{terminal.get(), POLLIN, 0};
    if (poll(&ready, 1, 10) > 0) (void)read(terminal.get(), buffer, sizeof buffer);
  }
}

class TerminalRegistryTest : public ::testing::Test {
 protected:
  // Returns 0 after a failed create, a value outside the range of real ids, which start at 1. The
  // test goes on and later lookups of 0 then fail, since this helper cannot end the test itself.
  std::uint64_t create(const TerminalCreate& request) {
    Result<TerminalInfo> info = registry.create_terminal(request);
    EXPECT_TRUE(info.has_value()) << info.error().to_string();
    return info ? info->id : 0;
  }

  // Reads the record through the handle instead of asking the actor, so it works while the actor
  // is held. The values are those last stored.
  TerminalInfo info_of(std::uint64_t id) {
    Result<std::shared_ptr<TerminalHandle>> handle = registry.find_terminal(id);
    EXPECT_TRUE(handle.has_value());
    return handle ? read_terminal_info(**handle) : TerminalInfo{};
  }

  // The record once the child has ended and the terminal has finalised.
  TerminalInfo finished_info(std::uint64_t id) {
    TerminalInfo info;
    EXPECT_TRUE(eventually([&] {
      info = info_of(id);
      return has_finished(info);
    }));
    return info;
  }

  // Replays from offset 0, so this is the whole output as long as the start of it is still
  // retained. It works for running and for finished terminals.
  std::string output_of(std::uint64_t id) {
    Result<ReplayChunk> replay = registry.replay_terminal(id, 0);
    EXPECT_TRUE(replay.has_value()) << replay.error().to_string();
    return replay ? replay->data : "";
  }

  // The output of a child that runs to its end.
  std::string run_to_end(const TerminalCreate& request) {
    const std::uint64_t id = create(request);
    // Waiting for the finished state comes first because a replay taken earlier could miss the
    // last output of the child.
    finished_info(id);
    return output_of(id);
  }

  // Holds the terminal's actor the way a controller that never reads does:
  // subscribing put ControllerChanged in its queue and every resize, even
  // to the same size, adds one Resized, so with a child that prints
  // nothing the queue holds exactly these. The last resize finds no room
  // and holds the actor until the attachment goes or the terminal stops.
  std::optional<Attachment> hold_actor(std::uint64_t id) {
    Result<Attachment> stuck = registry.subscribe_terminal(id, 0, "stuck", Role::Controller, false);
    EXPECT_TRUE(stuck.has_value());
    if (!stuck) return std::nullopt;
    // Starts at 1 because ControllerChanged already takes one place. With a capacity of 4, for
    // example, the loop would add three Resized events and fill the queue exactly, and each of
    // these requests is still answered.
    for (std::size_t queued = 1; queued < subscriber_queue_capacity; ++queued) {
      EXPECT_EQ(error_text(registry.resize_terminal(id, "stuck", 80, 24)), "ok");
    }
    std::shared_ptr<TerminalHandle> handle = *registry.find_terminal(id);
    auto resize = make_channel<Result<void>>(1);
    // Sent straight to the actor because registry.resize_terminal would wait for an answer that
    // does not come while the queue is full. Nobody reads the reply here.
    EXPECT_TRUE(handle->commands.send(messages::Resize{std::move(resize.first), "stuck", 80, 24}));
    // The caller must keep the attachment, since letting it go frees the actor again.
    return std::move(*stuck);
  }

  // Lists on the test's own thread, bounded: a listing that has not
  // returned within `bound` is freed by `rescue` so that the test fails
  // instead of hanging.
  std::optional<std::vector<TerminalInfo>> list_within(std::chrono::seconds bound,
                                                       const std::function<void()>& rescue) {
    // A placeholder that is overwritten by the listing. returns_within joins its thread before it
    // returns, so reading the result afterwards needs no lock.
    Result<std::vector<TerminalInfo>> listed = fail("not listed");
    const bool returned = returns_within(
        bound, [&] { listed = registry.list_terminals(); }, [&](const SignalReceiver&) { rescue(); });
    EXPECT_TRUE(returned) << "the listing did not return within " << bound.count() << " s";
    EXPECT_TRUE(listed.has_value()) << listed.error().to_string();
    if (!returned || !listed) return std::nullopt;
    return std::move(*listed);
  }

  TerminalRegistry registry;
};

TEST_F(TerminalRegistryTest, OutputReachesTheReplayAndTheScreenWithItsOffsets) {
  const std::uint64_t id = create(program_command("printf", {"hello world"}));
  TerminalInfo info = finished_info(id);
  EXPECT_EQ(info.lifecycle, TerminalLifecycle(lifecycle::Exited{0}));
  EXPECT_EQ(info.output_head, 0u);
  EXPECT_EQ(info.output_tail, 11u);

  // Offsets count bytes of output from 0. "hello " fills 0 to 5, so a replay from 6 yields the
  // five bytes of "world" and ends at 11, the same value as output_tail.
  Result<ReplayChunk> from_six = registry.replay_terminal(id, 6);
  ASSERT_TRUE(from_six.has_value());
  EXPECT_EQ(from_six->data, "world");
  EXPECT_EQ(from_six->available_offset, 6u);
  EXPECT_EQ(from_six->end_offset, 11u);
  EXPECT_FALSE(from_six->truncated);

  Result<ScreenSnapshot> snapshot = registry.snapshot_terminal(id);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().to_string();
  EXPECT_NE(snapshot->text.find("hello world"), std::string::npos) << snapshot->text;
}

TEST_F(TerminalRegistryTest, ADeviceStatusQueryIsAnsweredOnTheChildsInput) {
  // The query is the escape sequence [5n, and the answer comes back on the input as the four bytes
  // 1b 5b 30 6e. Raw mode lets head read them without a newline, and od prints them as text that
  // can be searched in the replay.
  const std::string output = run_to_end(shell_command("stty raw -echo; printf '\\033[5n'; head -c 4 | od -An -tx1"));
  EXPECT_NE(output.find("1b 5b 30 6e"), std::string::npos) << output;
}

std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TEST_F(TerminalRegistryTest, EveryQueryOfABurstIsAnsweredInOrderBeforeLaterInput) {
  // Each case compares the bytes the child received with the expected file, so a lost, doubled or
  // reordered answer changes the result. The last case asks for 20000 answers of 4 bytes, 80000
  // bytes in total, while the child is still busy writing its queries.
  struct Case {
    const char* name;
    std::string queries;  // written by the child in one write
    std::string answers;
    std::string typed;  // written by a client once the queries are out
  };
  // Nothing moves the cursor from the top left corner.
  const std::vector<Case> cases = {
      {"1000 status queries", repeated("\x1b[5n", 1000), repeated("\x1b[0n", 1000), ""},
      {"status and cursor queries in turn, then a write", repeated("\x1b[5n\x1b[6n", 500),
       repeated("\x1b[0n\x1b[1;1R", 500), "typed"},
      {"more answers than the terminal's input holds", repeated("\x1b[5n", 20000), repeated("\x1b[0n", 20000), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string queries = dir.write_file("queries", c.queries);
    const std::string expected = dir.write_file("expected", c.answers + c.typed);
    const std::string got = dir / "got";
    // The child's copy of its input, a byte a read, shows how far it got.
    const std::uint64_t id = create(shell_command(
        "stty raw -echo; cat " + queries + "; dd bs=1 count=" + std::to_string(c.answers.size() + c.typed.size()) +
        " of=" + got + " 2>/dev/null; cmp -s " + got + " " + expected + " && printf same"));
    if (!c.typed.empty()) {
      // An output_tail that covers the queries shows that the terminal has taken them in. Typing
      // earlier could rightly place the text ahead of some answers.
      ASSERT_TRUE(eventually([&] { return info_of(id).output_tail >= c.queries.size(); }));
      ASSERT_EQ(error_text(registry.write_terminal(id, std::nullopt, c.typed)), "ok");
    }
    const bool ended = eventually([&] { return has_finished(info_of(id)); });
    // The overload that takes an error code does not throw if the child got stuck before it
    // created the file.
    std::error_code unknown;
    EXPECT_TRUE(ended) << "the child read " << std::filesystem::file_size(got, unknown) << " of "
                       << c.answers.size() + c.typed.size() << " bytes";
    if (ended) {
      // In raw mode without echo the output is exactly what the child wrote: the queries unchanged
      // and then the verdict of cmp. Had the comparison failed, "same" would be missing.
      EXPECT_EQ(output_of(id), c.queries + "same");
    }
    // Ends the terminal even if the child is stuck, so that a failed case leaves nothing running
    // behind the next one.
    EXPECT_EQ(error_text(registry.terminate_terminal(id)), "ok");
  }
}

TEST_F(TerminalRegistryTest, AChildCannotMakeTheScreenWiderThanItsTerminal) {
  // Permits DECCOLM, switches to 132 columns, then writes 100 characters.
  const std::uint64_t id = create(shell_command("printf '\033[?40h\033[?3h%0100d' 0"));
  finished_info(id);
  Result<ScreenSnapshot> snapshot = registry.snapshot_terminal(id);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().to_string();
  EXPECT_EQ(snapshot->terminal.cols, 80);
  EXPECT_LT(snapshot->cursor_x, 80);
  // On a screen of 132 columns the 100 characters would stand on one line. At 80 columns no line
  // may hold more than 80, whatever the child asked for.
  std::istringstream lines(snapshot->text);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

TEST_F(TerminalRegistryTest, TermAndColortermOverrideTheRequestWhileItsShellAndPathWin) {
  TerminalCreate request = shell_command("printf '%s|%s|%s|%s' \"$TERM\" \"$COLORTERM\" \"$SHELL\" \"$PATH\"");
  // The values are chosen to differ from the ones the registry sets, so the printed result tells
  // for each variable which side won. The odd entry /x shows that PATH is passed on without being
  // checked or rewritten.
  request.env = {{"TERM", "dumb"}, {"COLORTERM", "none"}, {"SHELL", "/custom/shell"}, {"PATH", "/usr/bin:/bin:/x"}};
  EXPECT_EQ(run_to_end(request), "xterm-256color|truecolor|/custom/shell|/usr/bin:/bin:/x");
}

TEST_F(TerminalRegistryTest, AMissingCwdStartsInHomeWhileTheRecordKeepsTheRequestedText) {
  std::string home_pattern = ::testing::TempDir() + "brindlex-home-XXXXXX";
  ASSERT_NE(mkdtemp(home_pattern.data()), nullptr);
  char resolved[PATH_MAX];
  // The temporary directory may lie behind a symbolic link, while pwd may print the resolved path.
  // Resolving it first makes the comparison below independent of that.
  ASSERT_NE(realpath(home_pattern.c_str(), resolved), nullptr);
  const std::string home = resolved;

  TerminalCreate request = shell_command("pwd");
  request.cwd = "/no/such/directory";
  request.env = {{"HOME", home}};
  const std::uint64_t id = create(request);
  EXPECT_EQ(finished_info(id).cwd, "/no/such/directory");
  // The terminal turns the newline of pwd into a carriage return and a newline, since this child
  // leaves output processing on.
  EXPECT_EQ(output_of(id), home + "\r\n");

  // The same request with a directory that exists shows that HOME is a fallback and does not
  // replace a usable cwd.
  request.cwd = "/";
  EXPECT_EQ(run_to_end(request), "/\r\n");
  rmdir(home.c_str());
}

TEST_F(TerminalRegistryTest, AProgramWithSpacesIsStartedAsGivenAndNamedInTheFailure) {
  Result<TerminalInfo> created = registry.create_terminal(program_command(" sh ", {"-c", "exit 0"}));
  ASSERT_FALSE(created.has_value());
  // The two blanks before sh are the one of the message and the one that belongs to the program
  // name. Trimming the name anywhere would change this text.
  EXPECT_EQ(created.error().message(), "failed to spawn  sh ");
  // A chain longer than one entry means that the underlying cause of the failed start is kept
  // below this message.
  EXPECT_GT(created.error().chain().size(), 1u);
}

TEST_F(TerminalRegistryTest, TheChildInheritsNoDescriptorAboveTwo) {
  // One descriptor without close-on-exec, which only the start's own
  // closing keeps from the child.
  UniqueFd open_here(dup(0));
  ASSERT_TRUE(open_here.valid());
  // The shell looks up its own descriptors 3 to 1023 and prints a line for each one that is open,
  // so a clean start leaves just "end". A leaked descriptor is named by its number in the failure.
  const std::string output = run_to_end(shell_command(
      "n=3; while [ $n -lt 1024 ]; do [ -e /proc/$$/fd/$n ] && echo leak $n; n=$((n+1)); done; echo end"));
  EXPECT_EQ(output, "end\r\n");
}

TEST_F(TerminalRegistryTest, AChildThatEndsByItselfStaysListedWithItsExitCode) {
  struct Case {
    const char* script;
    std::uint32_t code;
  };
  // A child killed by a signal is listed with code 1 and not with a code made from the signal
  // number.
  for (const Case& c : {Case{"exit 3", 3}, Case{"kill -KILL $$", 1}}) {
    SCOPED_TRACE(c.script);
    const std::uint64_t id = create(shell_command(c.script));
    finished_info(id);
    Result<std::vector<TerminalInfo>> listed = registry.list_terminals();
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    auto found = std::find_if(listed->begin(), listed->end(), [&](const TerminalInfo& info) { return info.id == id; });
    ASSERT_NE(found, listed->end());
    EXPECT_EQ(found->lifecycle, TerminalLifecycle(lifecycle::Exited{c.code}));
  }
}

TEST_F(TerminalRegistryTest, IdsAreUniqueAndWithin53BitsAndTheListFollowsCreationOrder) {
  // Zero marks a create that failed. One such slot fails the range check below, and several of
  // them also shrink the set of distinct ids.
  std::vector<std::uint64_t> ids(48, 0);
  std::vector<std::thread> creators;
  for (std::size_t t = 0; t < 8; ++t) {
    creators.emplace_back([&, t] {
      // Each thread writes its own slots, so the vector needs no lock. Thread 3, for example,
      // fills 3, 11, 19, 27, 35 and 43, and the eight threads together cover the 48 slots.
      for (std::size_t i = t; i < ids.size(); i += 8) {
        Result<TerminalInfo> info = registry.create_terminal(program_command("cat"));
        if (info) ids[i] = info->id;
      }
    });
  }
  for (std::thread& creator : creators) creator.join();
  std::set<std::uint64_t> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
  for (std::uint64_t id : ids) {
    EXPECT_GE(id, 1u);
    // This is 2^53 - 1, the largest integer up to which a double represents each whole number
    // exactly, which matters to JSON readers that keep numbers as doubles.
    EXPECT_LE(id, 9007199254740991u);
  }

  Result<std::vector<TerminalInfo>> listed = registry.list_terminals();
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), ids.size());
  std::vector<std::uint64_t> sequences;
  // The sequence is the number a terminal got at its creation. Ids say nothing about the order, so
  // the listing is checked through the handles.
  for (const TerminalInfo& info : *listed) sequences.push_back((*registry.find_terminal(info.id))->sequence);
  EXPECT_TRUE(std::is_sorted(sequences.begin(), sequences.end()));
  // Sorted alone would admit equal neighbours. Together with the count of distinct values it means
  // strictly increasing.
  EXPECT_EQ(std::set<std::uint64_t>(sequences.begin(), sequences.end()).size(), ids.size());
}

TEST_F(TerminalRegistryTest, AnEmptyRegistryListsNothingAndAFailedCreateUsesUpItsNumber) {
  Result<std::vector<TerminalInfo>> empty = registry.list_terminals();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const std::uint64_t first = create(program_command("cat"));
  EXPECT_FALSE(registry.create_terminal(program_command("/no/such/program")).has_value());
  const std::uint64_t third = create(program_command("cat"));
  EXPECT_EQ((*registry.find_terminal(first))->sequence, 0u);
  // The failed create in between took number 1, so the gap stays and the order of the others is
  // unaffected.
  EXPECT_EQ((*registry.find_terminal(third))->sequence, 2u);
}

TEST_F(TerminalRegistryTest, ArgumentsAreCheckedBeforeTheTerminalIsLookedUp) {
  // One string is exactly at the limit and the other a single byte past it, which catches an
  // off-by-one in the check.
  const std::string limit(max_input_bytes, 'x');
  const std::string over(max_input_bytes + 1, 'x');
  // Both the size and the program are bad here, so the error that comes back shows that the size
  // is checked first.
  TerminalCreate no_columns = program_command("");
  no_columns.cols = 0;
  // Besides the space and the tab this holds U+3000 and U+2028, so blank is meant in the Unicode
  // sense and not just for ASCII.
  TerminalCreate blank = program_command(" \t\u3000\u2028");
  TerminalCreate huge = program_command("cat");
  huge.cols = 65535;
  huge.rows = 65535;
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string message;
  };
  // No terminal exists in this test, so "terminal 42 not found" means that the arguments passed
  // their checks and the lookup was reached. Other messages must win over it. "input without
  // columns" also passes text over the limit, which shows that dimensions are checked before the
  // length of the input.
  const std::vector<Case> cases = {
      {"write over the limit", [&] { return error_text(registry.write_terminal(42, std::nullopt, over)); },
       "input exceeds 1048576 byte limit"},
      {"write at the limit", [&] { return error_text(registry.write_terminal(42, std::nullopt, limit)); },
       "terminal 42 not found"},
      {"input without columns", [&] { return error_text(registry.input_terminal(42, "a", 0, 24, over)); },
       "terminal dimensions must be positive"},
      {"input over the limit", [&] { return error_text(registry.input_terminal(42, "a", 80, 24, over)); },
       "input exceeds 1048576 byte limit"},
      {"control without rows", [&] { return error_text(registry.control_terminal(42, "a", 80, 0)); },
       "terminal dimensions must be positive"},
      {"resize without rows", [&] { return error_text(registry.resize_terminal(42, std::nullopt, 80, 0)); },
       "terminal dimensions must be positive"},
      {"resize", [&] { return error_text(registry.resize_terminal(42, std::nullopt, 80, 24)); },
       "terminal 42 not found"},
      {"resize to the most cells", [&] { return error_text(registry.resize_terminal(42, std::nullopt, 2048, 1024)); },
       "terminal 42 not found"},
      {"resize past the most rows", [&] { return error_text(registry.resize_terminal(42, std::nullopt, 2048, 1025)); },
       "terminal dimensions exceed 1024 rows"},
      {"control past the most columns", [&] { return error_text(registry.control_terminal(42, "a", 65535, 33)); },
       "terminal dimensions exceed 2048 columns"},
      {"input past the most columns", [&] { return error_text(registry.input_terminal(42, "a", 4096, 4096, "x")); },
       "terminal dimensions exceed 2048 columns"},
      {"create past the most columns",
       [&] {
         Result<TerminalInfo> created = registry.create_terminal(huge);
         return created ? "ok" : created.error().to_string();
       },
       "terminal dimensions exceed 2048 columns"},
      {"rename", [&] { return error_text(registry.rename_terminal(42, "x")); }, "terminal 42 not found"},
      {"terminate", [&] { return error_text(registry.terminate_terminal(42)); }, "terminal 42 not found"},
      {"create without columns and program",
       [&] {
         Result<TerminalInfo> created = registry.create_terminal(no_columns);
         return created ? "ok" : created.error().to_string();
       },
       "terminal dimensions must be positive"},
      {"create with a blank program",
       [&] {
         Result<TerminalInfo> created = registry.create_terminal(blank);
         return created ? "ok" : created.error().to_string();
       },
       "terminal program cannot be empty"},
  };
  // The calls are stored as functions and run here one by one, so a failure can name its case.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.message) << c.name;
}

// Every way a client sizes a terminal takes the same limits: each
// dimension on its own, then the cells. An accepted size reaches a live
// terminal; a refused one leaves it as it was.
TEST_F(TerminalRegistryTest, SizesPastTheLimitsAreRefusedAtCreateAndAtEveryResize) {
  const char* const columns = "terminal dimensions exceed 2048 columns";
  const char* const rows = "terminal dimensions exceed 1024 rows";
  const char* const zero = "terminal dimensions must be positive";
  struct Case {
    std::uint16_t cols;
    std::uint16_t rows;
    const char* refusal;  // null: accepted
  };
  // Rows with two faults fix the order of the checks: 2049x1025 is refused for its columns and
  // 0x1025 for its zero. 16384x128 has the same 2097152 cells as the accepted 2048x1024 and is
  // still refused, because the limit holds for each dimension by itself.
  const Case cases[] = {
      {2048, 1024, nullptr}, {2048, 1, nullptr},    {1, 1024, nullptr},   {2000, 1000, nullptr}, {2049, 1, columns},
      {1, 1025, rows},       {2049, 1025, columns}, {65535, 32, columns}, {1, 65535, rows},      {2097, 1000, columns},
      {16384, 128, columns}, {0, 1025, zero},       {2049, 0, zero},
  };
  const std::uint64_t live = create(program_command("cat"));
  for (const Case& c : cases) {
    const std::string size = cat(c.cols, "x", c.rows);
    const std::string refused = c.refusal ? c.refusal : "";
    TerminalCreate request = program_command("cat");
    request.cols = c.cols;
    request.rows = c.rows;
    Result<TerminalInfo> created = registry.create_terminal(request);
    // Accepted terminals are ended at once, so that the large screens do not pile up over the
    // loop.
    if (created) {
      EXPECT_EQ(created->cols, c.cols) << size;
      EXPECT_EQ(created->rows, c.rows) << size;
      EXPECT_EQ(error_text(registry.terminate_terminal(created->id)), "ok") << size;
    }
    EXPECT_EQ(created ? "" : created.error().to_string(), refused) << "create " << size;

    // Taken anew for each case because accepted sizes change the live terminal. A refused size has
    // to leave the size of the last accepted one.
    const TerminalInfo before = info_of(live);
    const std::string resized = error_text(registry.resize_terminal(live, std::nullopt, c.cols, c.rows));
    EXPECT_EQ(resized, c.refusal ? refused : "ok") << "resize " << size;
    const TerminalInfo after = info_of(live);
    EXPECT_EQ(after.cols, c.refusal ? before.cols : c.cols) << size;
    EXPECT_EQ(after.rows, c.refusal ? before.rows : c.rows) << size;

    const std::string unknown = "terminal 42 not found";
    // An id that is not found is enough for control and input. An accepted size gets as far as the
    // lookup and a refused one stops before it, so no attachment is needed.
    EXPECT_EQ(error_text(registry.control_terminal(42, "a", c.cols, c.rows)), c.refusal ? refused : unknown)
        << "control " << size;
    EXPECT_EQ(error_text(registry.input_terminal(42, "a", c.cols, c.rows, "x")), c.refusal ? refused : unknown)
        << "input " << size;
  }
  // A final snapshot shows that the actor still answers after the whole series of resizes.
  EXPECT_TRUE(registry.snapshot_terminal(live).has_value());
}

TEST_F(TerminalRegistryTest, TerminatingTwiceFailsTheSecondTime) {
  const std::uint64_t id = create(program_command("cat"));
  EXPECT_EQ(error_text(registry.terminate_terminal(id)), "ok");
  // Terminating takes the terminal out of the registry, so later requests fail in the lookup and
  // do not reach a stopped actor.
  EXPECT_EQ(error_text(registry.terminate_terminal(id)), cat("terminal ", id, " not found"));
  EXPECT_EQ(error_text(registry.write_terminal(id, std::nullopt, "x")), cat("terminal ", id, " not found"));
}

TEST_F(TerminalRegistryTest, ARefusedSubscribeReturnsTheActorsError) {
  const std::uint64_t id = create(program_command("cat"));
  Result<Attachment> first = registry.subscribe_terminal(id, 0, "first", Role::Controller, false);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->terminal().id, id);
  // The first attachment is still alive at this point and holds the controller role. The refusal
  // is decided by the actor, and its text, with the name of the holder, must come through
  // unchanged.
  Result<Attachment> second = registry.subscribe_terminal(id, 0, "second", Role::Controller, false);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_string(), "terminal already has controller first");
}

TEST_F(TerminalRegistryTest, AnOperationWaitingOnATerminatedTerminalFailsPromptly) {
  const std::uint64_t id = create(program_command("sleep", {"1000"}));
  std::optional<Attachment> stuck = hold_actor(id);
  ASSERT_TRUE(stuck.has_value());
  // The handle is kept because the registry forgets the terminal below, while the waiting thread
  // still needs it.
  std::shared_ptr<TerminalHandle> handle = *registry.find_terminal(id);

  // A snapshot queued behind it, as the registry's operation sends it once
  // it has found the terminal, and a thread that waits for the answer.
  auto snapshot = make_channel<Result<ScreenSnapshot>>(1);
  // Queued directly and before the terminate, so the message surely lies behind the held resize. A
  // call from the new thread could arrive after the terminal is gone and fail in the lookup
  // instead.
  ASSERT_TRUE(handle->commands.send(messages::Snapshot{std::move(snapshot.first)}));
  auto answered = make_signal();
  std::string result;
  // Between here and the join there may be no ASSERT, since leaving the test with a thread that
  // can still be joined ends the whole program.
  std::thread waiting([&, done = std::move(answered.first)]() mutable {
    Result<ScreenSnapshot> answer = await_actor_reply<ScreenSnapshot>(snapshot.second, *handle);
    result = answer ? "answered" : answer.error().to_string();
    done.reset();
  });
  EXPECT_EQ(error_text(registry.terminate_terminal(id)), "ok");
  EXPECT_TRUE(fires_within(answered.second, 10s));
  waiting.join();
  // Two outcomes are right, depending on what the waiting side notices first: the actor's end, or
  // its reply channel being dropped unanswered.
  EXPECT_TRUE(result == "terminal actor stopped" || result == "terminal actor dropped response") << result;
}

TEST_F(TerminalRegistryTest, ShutdownStopsEveryTerminalAndASecondShutdownFindsNothing) {
  std::vector<std::shared_ptr<TerminalHandle>> handles;
  // The shared handles outlive their removal from the registry, which lets the checks below look
  // at terminals that can no longer be found.
  for (int i = 0; i < 3; ++i) handles.push_back(*registry.find_terminal(create(program_command("cat"))));
  registry.shutdown_all_terminals();
  for (const auto& handle : handles) {
    // The signal must already have fired when the shutdown returns. There is no waiting here, so a
    // shutdown that merely asked the actors to stop would fail.
    EXPECT_TRUE(fired(handle->actor_done));
    EXPECT_FALSE(handle->threads.lock()->has_value());
  }
  Result<std::vector<TerminalInfo>> listed = registry.list_terminals();
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  // With an empty registry the call just has to return. Joining threads a second time would go
  // wrong here.
  registry.shutdown_all_terminals();
}

// A child of this process (the registry's terminals are) watched through a
// pidfd opened while it surely runs, so that no recycled pid is watched.
UniqueFd pidfd_of(const TerminalInfo& info) {
  // A record without a pid gives an invalid descriptor, which the callers check with ASSERT.
  return UniqueFd(info.pid ? static_cast<int>(::syscall(SYS_pidfd_open, *info.pid, 0u)) : -1);
}

bool ends_within(const UniqueFd& pidfd, std::chrono::milliseconds timeout) {
  // A pidfd becomes readable when its process ends, whether or not it has been reaped, so this
  // works alongside the registry's own waiting.
  pollfd ended{pidfd.get(), POLLIN, 0};
  return pidfd && poll(&ended, 1, static_cast<int>(timeout.count())) > 0;
}

// The roster's kill is for a shutdown that is stuck, so it must reach what
// no stop reaches: here a terminal whose stop is held because a stuck thread
// keeps its locks (the shutdown is held with it), and a terminal whose
// create ended after that shutdown had taken the map. Their children ignore
// the hang-up and SIGTERM and are in no grace period, so only the roster's
// kill ends them.
TEST_F(TerminalRegistryTest, ItsRosterKillsChildrenNoStopReachesWithoutWaitingForAnyLock) {
  // Ignored signals stay ignored across exec, so sleep inherits the trap of the shell. "ready" is
  // printed after the trap, and the test waits for it, so no signal can come too early.
  const TerminalCreate stubborn = shell_command("trap '' HUP TERM; echo ready; exec sleep 1000");
  auto ready = [&](std::uint64_t id) {
    return eventually([&] { return output_of(id).find("ready") != std::string::npos; });
  };
  const std::uint64_t held_id = create(stubborn);
  ASSERT_TRUE(ready(held_id));
  const UniqueFd held_child = pidfd_of(info_of(held_id));
  ASSERT_TRUE(held_child);
  std::shared_ptr<TerminalHandle> held = *registry.find_terminal(held_id);

  // The locked signal tells the test that the stuck thread has its locks, and the release signal
  // tells that thread to let go of them.
  auto release = make_signal();
  auto locked = make_signal();
  std::thread stuck;
  std::thread shutdown;
  // However the test ends, the stuck thread lets go and both are joined.
  struct Finally {
    std::function<void()> run;
    // The object is declared after both threads and is therefore destroyed before them, which
    // matters because destroying a thread that can still be joined ends the program. The release
    // comes first in it, as otherwise joining the stuck thread would take up to 60 s and the held
    // shutdown would wait with it.
    ~Finally() { run(); }
  } finally{[&] {
    release.first.reset();
    if (stuck.joinable()) stuck.join();
    if (shutdown.joinable()) shutdown.join();
  }};
  stuck = std::thread([&, locked_sender = std::move(locked.first)]() mutable {
    // The three locks stay held until the end of this function, that is until the release signal
    // fires or 60 s have passed.
    auto threads = held->threads.lock();
    auto stop = held->stop.lock();
    auto killer = held->killer.lock();
    locked_sender.reset();
    (void)fires_within(release.second, 60s);
  });
  // The shutdown may start just after the locks are taken, or it could finish normally and the
  // test would show nothing.
  ASSERT_TRUE(fires_within(locked.second, 10s));
  shutdown = std::thread([&] { registry.shutdown_all_terminals(); });
  // A failed lookup is the sign that the shutdown has taken the map. A terminal created from here
  // on is not part of that shutdown.
  ASSERT_TRUE(eventually([&] { return !registry.find_terminal(held_id); }));

  const std::uint64_t late_id = create(stubborn);
  ASSERT_TRUE(ready(late_id));
  const UniqueFd late_child = pidfd_of(info_of(late_id));
  ASSERT_TRUE(late_child);

  std::shared_ptr<ChildRoster> children = registry.children();
  // The kill runs on its own thread because a roster that needed one of the held locks would
  // block. The rescue then releases them and the test reports the failure.
  EXPECT_TRUE(returns_within(
      10s, [&] { children->kill_all(); }, [&](const SignalReceiver&) { release.first.reset(); }));
  EXPECT_TRUE(ends_within(held_child, 10s));
  EXPECT_TRUE(ends_within(late_child, 10s));
}

// Reads every event until Exited, checking that output offsets join up.
struct Received {
  std::uint64_t output_bytes = 0;
  bool contiguous = true;
  std::optional<events::Exited> exited;
};

Received read_until_exit(const Attachment& attachment, std::uint64_t from) {
  Received received;
  std::uint64_t next = from;
  // The limit of 30 s applies to each event, not to the whole stream. If nothing arrives in time
  // or the channel closes, the loop ends with exited left empty, which the caller checks.
  while (auto event = attachment.events().recv_until(Clock::now() + 30s)) {
    if (auto* output = std::get_if<events::Output>(&*event)) {
      // A chunk must start where the previous one ended and span as many offsets as it has bytes.
      // Starting at 11, a chunk of 5 bytes has to run from 11 to 16. One gap or overlap keeps the
      // flag false for good.
      received.contiguous =
          received.contiguous && output->start_offset == next && output->end_offset == next + output->data.size();
      next = output->end_offset;
      received.output_bytes += output->data.size();
    } else if (auto* exited = std::get_if<events::Exited>(&*event)) {
      received.exited = *exited;
      break;
    }
  }
  return received;
}

TEST_F(TerminalRegistryTest, ASlowObserverIsDroppedWhileTheControllerReceivesEverything) {
  // 24 MiB, that is 25165824 bytes. It has to be far more than the queue of an observer that reads
  // nothing can hold.
  constexpr std::uint64_t total = 24u << 20;
  const std::uint64_t id =
      create(shell_command("stty raw -echo; exec head -c " + std::to_string(total) + " /dev/zero"));
  Result<Attachment> controller = registry.subscribe_terminal(id, 0, "controller", Role::Controller, false);
  ASSERT_TRUE(controller.has_value());
  Result<Attachment> observer = registry.subscribe_terminal(id, 0, "observer", Role::Observer, false);
  ASSERT_TRUE(observer.has_value());

  // Output written before the subscription arrives in the replay, so the events continue at its
  // end offset. Part of the stream may lie in either, which is why the sizes are added up below.
  Received received = read_until_exit(*controller, controller->replay().end_offset);
  ASSERT_TRUE(received.exited.has_value());
  EXPECT_TRUE(received.contiguous);
  EXPECT_EQ(received.exited->final_offset, total);
  EXPECT_EQ(controller->replay().data.size() + received.output_bytes, total);

  std::size_t queued = 0;
  while (observer->events().try_recv()) ++queued;
  // Dropping the observer leaves what was queued readable. The full queue comes out first, and the
  // disconnect shows once it is empty.
  EXPECT_EQ(queued, subscriber_queue_capacity);
  EXPECT_EQ(observer->events().try_recv().error(), RecvError::Disconnected);
}

TEST_F(TerminalRegistryTest, ALateSubscriberGetsTheReplayFromItsOffsetAndTheFinalExit) {
  const std::uint64_t id = create(program_command("printf", {"hello world"}));
  finished_info(id);
  Result<Attachment> late = registry.subscribe_terminal(id, 6, "late", Role::Observer, false);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->replay().data, "world");
  EXPECT_EQ(late->replay().available_offset, 6u);
  auto event = late->events().recv_until(Clock::now() + 10s);
  ASSERT_TRUE(event.has_value());
  // The output is already in the replay, so the first event is the exit itself, with the final
  // offset 11 and the code 0. It reaches a subscriber that came after the child had ended.
  EXPECT_EQ(*event, TerminalEvent(events::Exited{11, 0}));
}

TEST_F(TerminalRegistryTest, AListingGivesEachTerminalItsOwnForegroundProcess) {
  // The trailing true gives the shell something left to do, so it stays the parent of sleep
  // instead of replacing itself with it. The listing then has to name the running command and not
  // the shell.
  create(shell_command("sleep 30; true"));
  create(program_command("cat"));
  create(shell_command("tail -f /dev/null; true"));
  const std::vector<std::optional<std::string>> expected = {"sleep", "cat", "tail"};
  std::vector<std::optional<std::string>> foregrounds;
  // Retried because the first listings may come before a shell has started its command. The order
  // is that of creation, so the names are compared by position.
  EXPECT_TRUE(eventually([&] {
    Result<std::vector<TerminalInfo>> listed = registry.list_terminals();
    if (!listed) return false;
    foregrounds.clear();
    for (const TerminalInfo& info : *listed) foregrounds.push_back(info.foreground_process);
    return foregrounds == expected;
  })) << ::testing::PrintToString(foregrounds);
}

TEST_F(TerminalRegistryTest, StopsReturnWhileTheChildLeavesItsInputUnread) {
  struct Case {
    const char* name;
    const char* then;  // what the child does once its terminal is raw
    bool exits;
    std::size_t bytes;
    std::function<void(std::uint64_t id)> stop;
  };
  // The first child lives on without reading, the second is already gone when the input is
  // written. In both cases the bytes stay unread, and a writer stuck on a full input must not keep
  // the stop from returning.
  const std::vector<Case> cases = {
      {"a child that never reads, terminated", "exec sleep 100", false, 64 * 1024,
       [&](std::uint64_t id) { EXPECT_EQ(error_text(registry.terminate_terminal(id)), "ok"); }},
      {"a child that has exited in raw mode, shut down", "exit 0", true, 300 * 1000,
       [&](std::uint64_t) { registry.shutdown_all_terminals(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child names its terminal before it makes it raw and says so.
    const std::uint64_t id = create(shell_command(std::string("tty; stty raw -echo; echo up; ") + c.then));
    std::string output;
    ASSERT_TRUE(eventually([&] {
      output = output_of(id);
      // No carriage return comes before this newline, because raw mode is on by then. The line
      // from tty was printed earlier and does end in one, which is what the cut below looks for.
      return output.find("up\n") != std::string::npos;
    })) << output;
    const std::string terminal = output.substr(0, output.find("\r\n"));
    if (c.exits) finished_info(id);

    ASSERT_EQ(error_text(registry.write_terminal(id, std::nullopt, std::string(c.bytes, 'x'))), "ok");
    // Makes sure that the writer has begun to hand over the bytes, so the stop meets a terminal
    // with input that is really pending.
    ASSERT_TRUE(input_waits_unread(terminal));
    EXPECT_TRUE(returns_within(
        10s, [&] { c.stop(id); }, [&](const SignalReceiver& returned) { drain_until(terminal, returned); }));
  }
}

TEST_F(TerminalRegistryTest, AListingIsNotHeldByTerminalsWhoseActorsWait) {
  std::vector<std::uint64_t> held;
  std::vector<Attachment> stuck;
  for (int i = 0; i < 3; ++i) {
    held.push_back(create(program_command("sleep", {"1000"})));
    std::optional<Attachment> holding = hold_actor(held.back());
    ASSERT_TRUE(holding.has_value());
    stuck.push_back(std::move(*holding));
  }
  const std::uint64_t idle = create(program_command("sleep", {"1000"}));
  // Letting the attachments go frees the three actors. This is the rescue for a listing that waits
  // for them without a bound.
  auto release_all = [&] {
    for (Attachment& attachment : stuck) attachment.release();
  };

  const auto started = Clock::now();
  std::optional<std::vector<TerminalInfo>> listed = list_within(10s, release_all);
  const auto took = Clock::now() - started;
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), held.size() + 1);
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ((*listed)[i], info_of(held[i]));  // as last stored
  EXPECT_EQ(listed->back().id, idle);
  // One wait for all of them, not one each.
  EXPECT_LT(took, held.size() * list_refresh_wait);
  // The other terminal is refreshed all the same.
  EXPECT_TRUE(eventually([&] {
    // The name is stored when the actor of the idle terminal answers a refresh, so seeing "sleep"
    // shows that the held ones do not keep it from being asked.
    std::optional<std::vector<TerminalInfo>> again = list_within(10s, release_all);
    return again && !again->empty() && again->back().foreground_process == "sleep";
  }));
}

TEST_F(TerminalRegistryTest, AChildFloodingQueriesItNeverReadsHoldsUpNeitherTheListingNorItsTerminal) {
  // The child names its terminal before it makes it raw.
  const std::uint64_t flood = create(shell_command("tty; stty raw -echo; while :; do printf '\\033[5n'; done"));
  const std::uint64_t idle = create(program_command("cat"));
  std::string terminal;
  ASSERT_TRUE(eventually([&] {
    const std::string output = output_of(flood);
    terminal = output.substr(0, output.find("\r\n"));
    // While the first line is incomplete, find returns npos and substr gives the whole output, so
    // both sizes are equal and the attempt is repeated.
    return terminal.size() < output.size();
  }));
  // More queries than the terminal's input, the writer's queue and the
  // answers that may wait hold together: the flood goes on, the newest
  // answers past the bound dropped.
  EXPECT_TRUE(eventually([&] { return info_of(flood).output_tail >= 2 * writer_backlog_answer_bound; }, 30s))
      << info_of(flood).output_tail;

  // Ending the flooding terminal is the rescue here, as that is what would free a listing stuck on
  // its actor.
  std::optional<std::vector<TerminalInfo>> listed =
      list_within(10s, [&] { EXPECT_EQ(error_text(registry.terminate_terminal(flood)), "ok"); });
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, flood);
  EXPECT_EQ((*listed)[1].id, idle);
  Result<ScreenSnapshot> snapshot = registry.snapshot_terminal(flood);
  EXPECT_TRUE(snapshot.has_value()) << snapshot.error().to_string();
  // A resize needs the actor, not just the stored record, so it shows that the actor still takes
  // requests during the flood.
  EXPECT_EQ(error_text(registry.resize_terminal(flood, std::nullopt, 100, 30)), "ok");
  EXPECT_EQ(info_of(flood).cols, 100u);
  EXPECT_TRUE(returns_within(
      10s, [&] { EXPECT_EQ(error_text(registry.terminate_terminal(flood)), "ok"); },
      [&](const SignalReceiver& returned) { drain_until(terminal, returned); }));
}

// A write to a child that reads nothing waits until the terminal stops,
// and nothing else waits with it: the terminal stays observable.
TEST_F(TerminalRegistryTest, AWriteTheChildNeverReadsHoldsUpNoOtherRequestOfItsTerminal) {
  // Three kinds of query are mixed here, so the waiting answers differ in length. The child reads
  // none of them.
  const std::uint64_t flood =
      create(shell_command("tty; stty raw -echo; while :; do printf '\\033[6n\\033[5n\\033[c'; done"));
  std::string terminal;
  ASSERT_TRUE(eventually([&] {
    const std::string output = output_of(flood);
    terminal = output.substr(0, output.find("\r\n"));
    return terminal.size() < output.size();
  }));
  // Answers for far more than the terminal's input, the writer's queue and
  // the answers that may wait hold together.
  EXPECT_TRUE(eventually([&] { return info_of(flood).output_tail >= 4 * writer_backlog_answer_bound; }, 60s))
      << info_of(flood).output_tail;

  auto written = make_signal();
  std::string write_result = "not answered";
  // Up to the join further down there may be no ASSERT, because returning early would destroy a
  // running thread and end the program.
  std::thread writer([&, done = std::move(written.first)]() mutable {
    write_result = error_text(registry.write_terminal(flood, std::nullopt, "typed"));
    done.reset();
  });
  // The write must still be waiting, since its text belongs behind answers that the child does not
  // read. An early "ok" would claim a delivery that has not happened.
  EXPECT_FALSE(fires_within(written.second, 200ms)) << write_result;

  // Each must answer well before a client's patience runs out; one that
  // does not is freed by ending the terminal.
  constexpr std::chrono::seconds prompt{2};
  // The result is ignored because several rescues may run in one test, and later ones find the
  // terminal already gone.
  auto terminate = [&] { (void)registry.terminate_terminal(flood); };
  auto promptly = [&](const char* name, const std::function<void()>& call) {
    EXPECT_TRUE(returns_within(prompt, call, [&](const SignalReceiver&) { terminate(); }))
        << name << " did not answer within " << prompt.count() << " s";
  };
  promptly("snapshot", [&] {
    Result<ScreenSnapshot> snapshot = registry.snapshot_terminal(flood);
    EXPECT_TRUE(snapshot.has_value()) << snapshot.error().to_string();
  });
  // The new size is checked in the stored record after these calls, so the request has to be
  // carried out and not just answered.
  promptly("resize", [&] { EXPECT_EQ(error_text(registry.resize_terminal(flood, std::nullopt, 100, 30)), "ok"); });
  promptly("replay", [&] {
    Result<ReplayChunk> replay = registry.replay_terminal(flood, 0);
    EXPECT_TRUE(replay.has_value()) << replay.error().to_string();
  });
  EXPECT_EQ(info_of(flood).cols, 100u);
  // A listing that the actor answers stores the child's foreground
  // process; one it does not answer lists what was stored, nothing.
  EXPECT_TRUE(eventually([&] {
    std::optional<std::vector<TerminalInfo>> listed = list_within(10s, terminate);
    return listed && listed->size() == 1 && (*listed)[0].foreground_process.has_value();
  }));
  // The other requests have been answered by now and the write is still pending, so they did
  // overtake it and did not wait for it to end.
  EXPECT_FALSE(fired(written.second)) << write_result;

  EXPECT_TRUE(returns_within(
      10s, [&] { EXPECT_EQ(error_text(registry.terminate_terminal(flood)), "ok"); },
      [&](const SignalReceiver& returned) { drain_until(terminal, returned); }));
  // Stopping the terminal has to wake the writer as well. It gets a definite error and is not left
  // waiting for a child that is gone.
  EXPECT_TRUE(fires_within(written.second, 10s));
  // The join comes before the final read of write_result, which the other thread fills in without
  // a lock.
  writer.join();
  EXPECT_EQ(write_result, "terminal is stopping");
}

}  // namespace
}  // namespace brindlex
