// One message of every request and response kind, each member set to a
// value other than its default, for round trips and frame tests.
#pragma once

#include <vector>

#include "protocol/request.h"
#include "protocol/response.h"

namespace brindlex::testing {

// Terminals built here differ in their id alone, so in a message with several of them the id shows
// whether each kept its place.
inline TerminalInfo sample_terminal(std::uint64_t id) {
  TerminalInfo info;
  info.id = id;
  info.pid = 4242;
  // The quotes have to be escaped in JSON, so this title survives only if writer and reader agree
  // on escapes.
  info.title = "vim \"a\"";
  info.user_title = "mine";
  info.group_id = "local:/home/u";
  info.command = {"bash", "-l"};
  info.cwd = "/home/u";
  info.cols = 100;
  info.rows = 30;
  info.lifecycle = lifecycle::Exited{3};
  info.output_head = 10;
  // 2^64 - 1, the largest std::uint64_t. Passed through a double it would become 2^64, so it shows
  // that the whole integer range is kept.
  info.output_tail = 18446744073709551615u;
  return info;
}

inline std::vector<Request> sample_requests() {
  using namespace requests;
  // The order matters: the request tests check that entry i holds alternative i of Request and
  // that the count equals the number of alternatives. A new kind needs its sample at the matching
  // index.
  return {
      Ping{},
      Own{"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"},
      PrepareHandoff{},
      Create{"/bin/sh",
             {"-l", "-c", "echo \"é\"\t\x1b"},
             "/home/u",
             "sh",
             "build",
             {{"LANG", "C.UTF-8"}, {"EMPTY", ""}},
             100,
             30},
      List{},
      Write{7, "a1", "aGk="},
      Resize{7, std::nullopt, 120, 40},
      Control{7, "a1", 80, 24},
      Input{9007199254740991u, "a2", 65535, 1, "AA=="},
      Snapshot{7},
      ReadRows{7, 70},
      Rename{7, "new title"},
      Replay{7, 18446744073709551615u},
      Subscribe{7, 512, "watch-1-00000000000000ff", Role::Controller, true},
      Terminate{7},
      Shutdown{},
  };
}

inline std::vector<Response> sample_responses() {
  using namespace responses;
  // Some values test the encoding itself: an empty string between two rows, quotes and a newline
  // in a title, and two terminals in one message.
  return {
      Owned{},
      Handoff{"fedcba9876543210fedcba9876543210", 1700000000000},
      Pong{"0123456789abcdef0123456789abcdef", 4242, 7, {"rename", "x"}},
      Created{sample_terminal(1)},
      Terminals{{sample_terminal(1), sample_terminal(2)}},
      Ok{},
      Snapshot{sample_terminal(3), "$ ls\n", "G1sySg==", 2, 1},
      Rows{sample_terminal(4), {"one", "", "three"}, 0, 2},
      Replay{0, 5, 10, true, "aGVsbG8="},
      Attached{sample_terminal(5), Role::Controller, 3, 0, 5, 10, true, "aGVsbG8="},
      Resized{120, 40, 4, "G1sySg=="},
      Exited{0, 4096},
      ControllerChanged{"a1", 3},
      TitleChanged{"vim \"a\"\n"},
      ForegroundProcessChanged{"vim"},
      responses::Error{"terminal 7 not found"},
  };
}

}  // namespace brindlex::testing
