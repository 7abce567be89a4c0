/*
 * Writes a Response as tagged JSON or debug text and reads one back from a payload. The kinds
 * differ only in their fields() lists and their two names; the generic tagged functions in
 * message_fields do the rest, driven by response_kinds. The variant index ties these together, so
 * the order of the alternatives in Response must match the order of both name tables. Serializing
 * restores the caller's buffer on failure, and reading accepts a payload only when nothing but the
 * response is in it.
 */
#include "protocol/response.h"

#include <tuple>

#include "protocol/message_fields.h"

namespace brindlex {

namespace responses {

using message_fields::defaulted_field;
using message_fields::field;
using message_fields::kind_of;

// The members of each kind in declaration order, for the writer, the
// reader and the debug text alike.
static auto fields(kind_of<Owned> auto&) { return std::tuple{}; }
// `auto&` deduces a const kind when writing and a mutable one when reading, so one list serves
// both directions.
static auto fields(kind_of<Handoff> auto& handoff) {
  return std::tuple{field("ticket", handoff.ticket), field("expires_at", handoff.expires_at)};
}
static auto fields(kind_of<Pong> auto& pong) {
  return std::tuple{field("instance_id", pong.instance_id), field("pid", pong.pid), field("protocol", pong.protocol),
                    defaulted_field("features", pong.features)};
}
// Kinds that carry a TerminalInfo (this one, Terminals, Snapshot, Rows and Attached) can fail to
// serialize because of its `cwd`.
static auto fields(kind_of<Created> auto& created) { return std::tuple{field("terminal", created.terminal)}; }
// One refused `cwd` in the list fails the whole response; no shortened list is sent.
static auto fields(kind_of<Terminals> auto& list) { return std::tuple{field("terminals", list.terminals)}; }
// With no members the object is the tag alone: {"type":"ok"}.
static auto fields(kind_of<Ok> auto&) { return std::tuple{}; }
static auto fields(kind_of<Snapshot> auto& snapshot) {
  return std::tuple{field("terminal", snapshot.terminal), field("text", snapshot.text),
                    field("checkpoint_base64", snapshot.checkpoint_base64), field("cursor_x", snapshot.cursor_x),
                    field("cursor_y", snapshot.cursor_y)};
}
static auto fields(kind_of<Rows> auto& rows) {
  return std::tuple{field("terminal", rows.terminal), field("lines", rows.lines), field("cursor_x", rows.cursor_x),
                    field("cursor_y", rows.cursor_y)};
}
static auto fields(kind_of<Replay> auto& replay) {
  return std::tuple{field("requested_offset", replay.requested_offset),
                    field("available_offset", replay.available_offset), field("end_offset", replay.end_offset),
                    field("truncated", replay.truncated), field("data_base64", replay.data_base64)};
}
static auto fields(kind_of<Attached> auto& attached) {
  return std::tuple{field("terminal", attached.terminal),
                    field("role", attached.role),
                    field("generation", attached.generation),
                    field("requested_offset", attached.requested_offset),
                    field("available_offset", attached.available_offset),
                    field("end_offset", attached.end_offset),
                    field("truncated", attached.truncated),
                    field("replay_base64", attached.replay_base64)};
}
static auto fields(kind_of<Resized> auto& resized) {
  return std::tuple{field("cols", resized.cols), field("rows", resized.rows), field("generation", resized.generation),
                    field("checkpoint_base64", resized.checkpoint_base64)};
}
// An absent exit_code is a different value from exit code 0.
static auto fields(kind_of<Exited> auto& exited) {
  return std::tuple{field("exit_code", exited.exit_code), field("final_offset", exited.final_offset)};
}
static auto fields(kind_of<ControllerChanged> auto& changed) {
  return std::tuple{field("attachment_id", changed.attachment_id), field("generation", changed.generation)};
}
static auto fields(kind_of<TitleChanged> auto& changed) { return std::tuple{field("title", changed.title)}; }
static auto fields(kind_of<ForegroundProcessChanged> auto& changed) {
  return std::tuple{field("process", changed.process)};
}
static auto fields(kind_of<Error> auto& error) { return std::tuple{field("message", error.message)}; }

}  // namespace responses

namespace {

// Indexed by Response::index(): a Pong is alternative 2 and so gets "pong". A new kind goes at the
// same position here, in kind_names and in the variant.
constexpr std::string_view type_names[] = {
    "owned",
    "handoff",
    "pong",
    "created",
    "terminals",
    "ok",
    "snapshot",
    "rows",
    "replay",
    "attached",
    "resized",
    "exited",
    "controller_changed",
    "title_changed",
    "foreground_process_changed",
    "error",
};
constexpr std::string_view kind_names[] = {
    "Owned",
    "Handoff",
    "Pong",
    "Created",
    "Terminals",
    "Ok",
    "Snapshot",
    "Rows",
    "Replay",
    "Attached",
    "Resized",
    "Exited",
    "ControllerChanged",
    "TitleChanged",
    "ForegroundProcessChanged",
    "Error",
};
// Stops the build when a kind is added without its names. Only the lengths are compared, so the
// order must be kept by hand.
static_assert(std::size(type_names) == std::variant_size_v<Response>);
static_assert(std::size(kind_names) == std::variant_size_v<Response>);

constexpr message_fields::Kinds response_kinds{"type", "Response", type_names, kind_names};

}  // namespace

// The response must hold a kind, since its index is used unchecked. The view points into static
// storage and outlives the response.
std::string_view response_type(const Response& response) { return type_names[response.index()]; }

Result<void> serialize_response(const Response& response, std::string& out) {
  // `out` may already hold earlier text, so its length is kept: if it had 10 bytes, a failure cuts
  // it back to those 10.
  const std::size_t start = out.size();
  json::Writer writer(out);
  if (auto written = message_fields::write_tagged(writer, response_kinds, response); !written) {
    out.resize(start);
    return written;
  }
  return {};
}

Result<Response> deserialize_response(std::string_view payload) {
  json::Reader reader(payload);
  auto response = message_fields::read_tagged<Response>(reader, response_kinds);
  if (!response) return fail(response.error().to_error());
  // Must follow the read, which advances the reader past the response; anything left after it then
  // fails the payload.
  if (auto end = reader.finish(); !end) return fail(end.error().to_error());
  // Moves the response out, so that long texts such as replay_base64 are not copied.
  return std::move(*response);
}

std::string debug_response(const Response& response) { return message_fields::debug_tagged(response_kinds, response); }

}  // namespace brindlex
