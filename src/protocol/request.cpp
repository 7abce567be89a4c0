/*
 * Turns requests into JSON and debug text and back, from one member table per kind and two name
 * tables indexed by the variant. Writing picks the tag by the variant's index and then walks that
 * kind's `fields`. Reading goes the other way: the tag gives an index, and the index selects the
 * kind whose table reads the kept members. The envelope functions wrap this with the token and see
 * to rollback on writing and to the end of the text on reading.
 */
#include "protocol/request.h"

#include <tuple>

#include "protocol/message_fields.h"

namespace brindlex {

namespace requests {

using message_fields::field;
using message_fields::kind_of;
using message_fields::path_field;

// The members of each kind in declaration order, for the writer, the
// reader and the debug text alike.
static auto fields(kind_of<Ping> auto&) { return std::tuple{}; }
static auto fields(kind_of<Own> auto& own) {
  return std::tuple{field("instance_id", own.instance_id), field("ticket", own.ticket)};
}
// With an empty table only the tag is written: {"op":"prepare_handoff"}.
static auto fields(kind_of<PrepareHandoff> auto&) { return std::tuple{}; }
// `cwd` is the one member among the request kinds that can be refused on writing, as it is the
// only path field.
static auto fields(kind_of<Create> auto& create) {
  return std::tuple{field("program", create.program), field("args", create.args),         path_field("cwd", create.cwd),
                    field("title", create.title),     field("group_id", create.group_id), field("env", create.env),
                    field("cols", create.cols),       field("rows", create.rows)};
}
static auto fields(kind_of<List> auto&) { return std::tuple{}; }
// `attachment_id` is optional here and in Resize, and none is written as null, not left out.
// Control and Input hold a plain string instead.
static auto fields(kind_of<Write> auto& write) {
  return std::tuple{field("id", write.id), field("attachment_id", write.attachment_id),
                    field("data_base64", write.data_base64)};
}
static auto fields(kind_of<Resize> auto& resize) {
  return std::tuple{field("id", resize.id), field("attachment_id", resize.attachment_id), field("cols", resize.cols),
                    field("rows", resize.rows)};
}
static auto fields(kind_of<Control> auto& control) {
  return std::tuple{field("id", control.id), field("attachment_id", control.attachment_id), field("cols", control.cols),
                    field("rows", control.rows)};
}
static auto fields(kind_of<Input> auto& input) {
  return std::tuple{field("id", input.id), field("attachment_id", input.attachment_id), field("cols", input.cols),
                    field("rows", input.rows), field("data_base64", input.data_base64)};
}
static auto fields(kind_of<Snapshot> auto& snapshot) { return std::tuple{field("id", snapshot.id)}; }
static auto fields(kind_of<ReadRows> auto& read) { return std::tuple{field("id", read.id), field("rows", read.rows)}; }
static auto fields(kind_of<Rename> auto& rename) {
  return std::tuple{field("id", rename.id), field("title", rename.title)};
}
static auto fields(kind_of<Replay> auto& replay) {
  return std::tuple{field("id", replay.id), field("offset", replay.offset)};
}
// `role` travels as text: role_name writes it and deserialize_role reads it back.
static auto fields(kind_of<Subscribe> auto& subscribe) {
  return std::tuple{field("id", subscribe.id), field("offset", subscribe.offset),
                    field("attachment_id", subscribe.attachment_id), field("role", subscribe.role),
                    field("takeover", subscribe.takeover)};
}
static auto fields(kind_of<Terminate> auto& terminate) { return std::tuple{field("id", terminate.id)}; }
static auto fields(kind_of<Shutdown> auto&) { return std::tuple{}; }

}  // namespace requests

namespace {

// Position is the link to the kind: Write is alternative 5 of Request, so op_names[5] must be
// "write" and kind_names[5] "Write".
constexpr std::string_view op_names[] = {
    "ping",  "own",      "prepare_handoff", "create", "list",   "write",     "resize",    "control",
    "input", "snapshot", "read_rows",       "rename", "replay", "subscribe", "terminate", "shutdown",
};
constexpr std::string_view kind_names[] = {
    "Ping",  "Own",      "PrepareHandoff", "Create", "List",   "Write",     "Resize",    "Control",
    "Input", "Snapshot", "ReadRows",       "Rename", "Replay", "Subscribe", "Terminate", "Shutdown",
};
// These compare counts only. Two swapped names would still compile and give a kind the wrong tag,
// so a new kind goes at the same position in the variant and in both tables.
static_assert(std::size(op_names) == std::variant_size_v<Request>);
static_assert(std::size(kind_names) == std::variant_size_v<Request>);

constexpr message_fields::Kinds request_kinds{"op", "Request", op_names, kind_names};

}  // namespace

std::string_view request_op(const Request& request) { return op_names[request.index()]; }

json::ReadResult<std::size_t> request_op_from_str(std::string_view op) {
  return message_fields::kind_from_tag(request_kinds, op);
}

Result<void> serialize_request(const Request& request, json::Writer& out) {
  return message_fields::write_tagged(out, request_kinds, request);
}

Result<void> serialize_envelope(const Envelope& envelope, std::string& out) {
  // Remembers where this envelope begins, so that a failure removes its text alone and keeps what
  // the caller already had in `out`.
  const std::size_t start = out.size();
  json::Writer writer(out);
  writer.begin_object().key("token").string(envelope.token).key("request");
  if (auto written = serialize_request(envelope.request, writer); !written) {
    // A bad `cwd` is found midway, after the token, the tag, `program` and `args` have been
    // written; cutting back to `start` drops that partial text.
    out.resize(start);
    return written;
  }
  writer.end_object();
  return {};
}

// The tag need not come first in an object. For {"id":7,"op":"terminate"} the id is kept as a
// generic value, the tag gives index 14, and the Terminate table then reads 7 into `id`.
json::ReadResult<Request> deserialize_request(json::Reader& reader) {
  return message_fields::read_tagged<Request>(reader, request_kinds);
}

Result<Envelope> deserialize_envelope(std::string_view payload) {
  using json::Reader;
  Envelope envelope;
  Reader reader(payload);
  // deserialize_request works on this same reader, so the nested request is consumed in place as
  // the value of its member.
  auto read =
      reader.read_record("struct Envelope", {json::stream_member("token", envelope.token, &Reader::read_text),
                                             json::stream_member("request", envelope.request, deserialize_request)});
  // Without this step, text after a complete envelope would go unnoticed. It is skipped after a
  // fault so that the earlier error is kept.
  if (read) read = reader.finish();
  if (!read) return fail(read.error().to_error());
  return envelope;
}

// Takes the Request and not the Envelope, so the envelope's token is not part of the text.
std::string debug_request(const Request& request) { return message_fields::debug_tagged(request_kinds, request); }

}  // namespace brindlex
