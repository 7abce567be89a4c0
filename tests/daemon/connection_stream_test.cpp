#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "daemon/connection.h"
#include "daemon/connection_harness.h"

namespace brindlex {
namespace {

using namespace testing;

// The client's side of one subscription, read with read_stream_message as
// the command line's watch reads it. Every output frame must begin where
// the replay or the previous frame ended; the output and the event
// responses are gathered in order.
class Subscriber {
 public:
  Subscriber(DaemonParts& daemon, requests::Subscribe subscribe) : connection_(daemon) {
    send_request(fd(), daemon.registration.token, subscribe);
    attached_ = answer_of_kind<responses::Attached>(read_response(fd()));
    output_ = decoded(attached_.replay_base64);
    offset_ = attached_.end_offset;
  }

  int fd() const { return connection_.fd(); }
  ServedConnection& served() { return *connection_.served; }
  void close() { connection_.client.reset(); }

  const responses::Attached& attached() const { return attached_; }
  const std::string& output() const { return output_; }
  const std::vector<Response>& events() const { return events_; }
  std::uint64_t offset() const { return offset_; }

  // Reads until `done` holds; false when the stream ends or breaks first.
  bool read_until(const std::function<bool()>& done) {
    while (!done()) {
      if (!read_one()) return false;
    }
    return true;
  }

  // The next event response, after the output frames before it.
  std::optional<Response> next_event() {
    const std::size_t seen = events_.size();
    if (!read_until([&] { return events_.size() > seen; })) return std::nullopt;
    return events_.back();
  }

  // Reads until the daemon ends its sending direction; false when the
  // stream breaks another way, or an event comes first and `events` are
  // not expected.
  bool read_to_end(bool events = false) {
    const std::size_t seen = events_.size();
    while (read_one()) {
      if (!events && events_.size() > seen) {
        ADD_FAILURE() << "unexpected event " << debug_response(events_.back());
        return false;
      }
    }
    return ended_;
  }

 private:
  bool read_one() {
    Result<StreamMessage> message = read_stream_message(fd());
    if (!message) {
      ended_ = message.error().to_string() == "failed to fill whole buffer";
      if (!ended_) ADD_FAILURE() << "stream broke: " << message.error().to_string();
      return false;
    }
    if (const auto* frame = std::get_if<OutputFrame>(&*message)) {
      EXPECT_EQ(frame->start_offset, offset_) << "a gap or an overlap before " << frame->data.size() << " bytes";
      EXPECT_EQ(frame->end_offset - frame->start_offset, frame->data.size());
      offset_ = frame->end_offset;
      output_ += frame->data;
    } else {
      events_.push_back(std::get<Response>(*message));
    }
    return true;
  }

  Connection connection_;
  responses::Attached attached_;
  std::string output_;
  std::vector<Response> events_;
  std::uint64_t offset_ = 0;
  bool ended_ = false;
};

class SubscriptionTest : public ::testing::Test {
 protected:
  std::string ask(Request request) { return answer_text(one_shot(daemon, std::move(request))); }
  std::string write(std::uint64_t id, std::string bytes, std::optional<std::string> attachment = std::nullopt) {
    return ask(requests::Write{id, std::move(attachment), base64_encode(bytes)});
  }

  DaemonParts daemon;
};

// A child that answers each line it reads with the line, without echo,
// and ends at end of input.
TerminalCreate echoing_cat() { return shell_command("stty -echo; echo ready; exec cat"); }

const std::string no_controller = "terminal input requires the active controller attachment";

// The actor sends each batch of output as one frame and a title change as
// an event right behind it, so driving the child one step at a time puts
// frames and events of every short length back to back on the socket.
TEST_F(SubscriptionTest, OutputAndTitlesOfEveryShortLengthArriveInStepUntilTheExit) {
  TerminalCreate request = shell_command(
      "stty -echo; echo ready\n"
      "while read kind n; do\n"
      "  s=$(printf \"%${n}s\" '' | tr ' ' x)\n"
      "  case $kind in o) printf %s \"$s\" ;; *) printf \"\\033]${kind};%s\\007\" \"$s\" ;; esac\n"
      "done");
  request.title = "";
  const std::uint64_t id = daemon.create(request);
  Subscriber subscriber(daemon, requests::Subscribe{id, 0, "watch", Role::Observer, false});
  EXPECT_EQ(subscriber.attached().terminal.id, id);
  EXPECT_EQ(subscriber.attached().role, Role::Observer);
  EXPECT_EQ(subscriber.attached().requested_offset, 0u);
  EXPECT_EQ(subscriber.attached().available_offset, 0u);

  std::string output = "ready\r\n";
  std::vector<Response> events;
  ASSERT_TRUE(subscriber.read_until([&] { return subscriber.output() == output; })) << subscriber.output();
  auto step = [&](const std::string& line) {
    ASSERT_EQ(write(id, line + "\n"), "Ok");
    ASSERT_TRUE(subscriber.read_until(
        [&] { return subscriber.output().size() >= output.size() && subscriber.events().size() >= events.size(); }));
    ASSERT_EQ(subscriber.output(), output);
    ASSERT_EQ(subscriber.events(), events);
  };
  for (int n = 1; n <= 40; ++n) {
    SCOPED_TRACE(cat("output of ", n, " bytes"));
    output += std::string(n, 'x');
    step(cat("o ", n));
    if (HasFatalFailure()) return;
  }
  for (int n : {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 0}) {
    SCOPED_TRACE(cat("title of ", n, " bytes"));
    const char* kind = n % 2 == 0 ? "0" : "2";
    const std::string title(n, 'x');
    output += cat("\033]", kind, ";", title, "\007");
    events.push_back(responses::TitleChanged{title});
    step(cat(kind, " ", n));
    if (HasFatalFailure()) return;
  }

  ASSERT_EQ(write(id, "\x04"), "Ok");
  const std::optional<Response> exited = subscriber.next_event();
  EXPECT_EQ(exited, Response(responses::Exited{0, subscriber.offset()}));
  EXPECT_EQ(subscriber.offset(), output.size());
  EXPECT_TRUE(subscriber.read_to_end());
  // The connection is the client's to close.
  EXPECT_FALSE(subscriber.served().finished());
  subscriber.close();
  EXPECT_EQ(subscriber.served().result(), "ok");
}

TEST_F(SubscriptionTest, EveryKindOfEventIsStreamed) {
  const std::uint64_t id = daemon.create(echoing_cat());
  Subscriber subscriber(daemon, requests::Subscribe{id, 0, "c1", Role::Controller, false});
  EXPECT_EQ(subscriber.attached().role, Role::Controller);
  EXPECT_EQ(subscriber.attached().generation, 1u);
  EXPECT_EQ(subscriber.next_event(), Response(responses::ControllerChanged{"c1", 1}));

  ASSERT_EQ(ask(requests::Resize{id, "c1", 100, 30}), "Ok");
  std::optional<Response> resized = subscriber.next_event();
  const auto* sized = resized ? std::get_if<responses::Resized>(&*resized) : nullptr;
  ASSERT_NE(sized, nullptr);
  EXPECT_EQ(sized->cols, 100);
  EXPECT_EQ(sized->rows, 30);
  EXPECT_EQ(sized->generation, 1u);
  EXPECT_FALSE(decoded(sized->checkpoint_base64).empty());

  ASSERT_EQ(ask(requests::Rename{id, "renamed"}), "Ok");
  EXPECT_EQ(subscriber.next_event(), Response(responses::TitleChanged{"renamed"}));

  // Once cat answers, it is the foreground process that a listing finds.
  ASSERT_EQ(write(id, "hi\n", "c1"), "Ok");
  ASSERT_TRUE(subscriber.read_until([&] { return subscriber.output() == "ready\r\nhi\r\n"; }));
  ASSERT_TRUE(ask(requests::List{}).starts_with("Terminals"));
  EXPECT_EQ(subscriber.next_event(), Response(responses::ForegroundProcessChanged{"cat"}));

  ASSERT_EQ(write(id, "\x04", "c1"), "Ok");
  EXPECT_EQ(subscriber.next_event(), Response(responses::Exited{0, subscriber.offset()}));
  EXPECT_TRUE(subscriber.read_to_end());
}

// A controller's subscription shows whether it is still attached: writes
// without an attachment are refused while it is.
TEST_F(SubscriptionTest, TheClientEndsItsSubscriptionByClosingOrSendingAnything) {
  for (bool send_a_byte : {false, true}) {
    SCOPED_TRACE(send_a_byte ? "a byte" : "closed");
    const std::uint64_t id = daemon.create(echoing_cat());
    Subscriber subscriber(daemon, requests::Subscribe{id, 0, "c1", Role::Controller, false});
    ASSERT_EQ(subscriber.next_event(), Response(responses::ControllerChanged{"c1", 1}));
    // Nothing is on its way to the client when it goes.
    ASSERT_TRUE(subscriber.read_until([&] { return subscriber.output() == "ready\r\n"; }));
    EXPECT_EQ(write(id, "x\n"), no_controller);

    if (send_a_byte) {
      ASSERT_EQ(::send(subscriber.fd(), "q", 1, MSG_NOSIGNAL), 1);
      EXPECT_TRUE(subscriber.read_to_end());
    } else {
      subscriber.close();
    }
    EXPECT_EQ(subscriber.served().result(), "ok");
    EXPECT_EQ(write(id, "x\n"), "Ok");
  }
}

TEST_F(SubscriptionTest, TerminatingTheTerminalEndsItsSubscription) {
  const std::uint64_t id = daemon.create(echoing_cat());
  Subscriber subscriber(daemon, requests::Subscribe{id, 0, "watch", Role::Observer, false});
  ASSERT_EQ(ask(requests::Terminate{id}), "Ok");
  // Whatever the terminal sent last, the stream then ends.
  EXPECT_TRUE(subscriber.read_to_end(true));
  subscriber.close();
  EXPECT_EQ(subscriber.served().result(), "ok");
}

TEST_F(SubscriptionTest, StoppingEndsTheSubscription) {
  enum class When { BeforeSubscribing, BeforeAnEvent, WithTheDaemonsShutdown };
  for (When when : {When::BeforeSubscribing, When::BeforeAnEvent, When::WithTheDaemonsShutdown}) {
    SCOPED_TRACE(static_cast<int>(when));
    DaemonParts fresh;  // stopping, once set, stays set
    const std::uint64_t id = fresh.create(echoing_cat());
    if (when == When::BeforeSubscribing) request_stop(*fresh.shared);
    Subscriber subscriber(fresh, requests::Subscribe{id, 0, "c1", Role::Controller, false});
    if (when != When::BeforeSubscribing) {
      // Streaming, with nothing on its way to the client.
      ASSERT_EQ(subscriber.next_event(), Response(responses::ControllerChanged{"c1", 1}));
      ASSERT_TRUE(subscriber.read_until([&] { return subscriber.output() == "ready\r\n"; }));
      request_stop(*fresh.shared);
    }
    const std::size_t events_before_stop = subscriber.events().size();
    if (when == When::BeforeAnEvent) {
      // The stream looks at the flag after each event it writes, so it ends
      // after the next event at the latest: after the resize's one event
      // (output may come in more than one), or at once when it looked only
      // after the flag was set (it may lag by one event).
      ASSERT_EQ(answer_text(one_shot(fresh, requests::Resize{id, "c1", 100, 30})), "Ok");
    }
    if (when == When::WithTheDaemonsShutdown) subscriber.served().shut_down();
    EXPECT_TRUE(subscriber.read_to_end(when == When::BeforeAnEvent));
    for (std::size_t i = events_before_stop; i < subscriber.events().size(); ++i) {
      EXPECT_TRUE(i == events_before_stop && std::holds_alternative<responses::Resized>(subscriber.events()[i]))
          << "after the stop: " << debug_response(subscriber.events()[i]);
    }
    // Only the daemon's shutdown ends the watcher's wait; else the client must close.
    if (when != When::WithTheDaemonsShutdown) subscriber.close();
    EXPECT_EQ(subscriber.served().result(), "ok");
    EXPECT_EQ(answer_text(one_shot(fresh, requests::Write{id, std::nullopt, base64_encode("x\n")})), "Ok")
        << "still attached";
  }
}

}  // namespace
}  // namespace brindlex
