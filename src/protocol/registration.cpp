/*
 * Reads and writes the Registration through one member table, so both directions agree on names
 * and order. Reading runs the table over the file's bytes and then requires the end of the text;
 * writing checks the path member before it produces any output.
 */
#include "protocol/registration.h"

#include <tuple>

#include "json/reader.h"
#include "json/writer.h"
#include "protocol/message_fields.h"

namespace brindlex {

using message_fields::defaulted_field;
using message_fields::field;
using message_fields::kind_of;
using message_fields::path_field;

// The members of a Registration in declaration order, for the file's
// writer and its reader alike.
static auto fields(kind_of<Registration> auto& registration) {
  // The order matters beyond looks: it is the order of the written members and the positions by
  // which the array form is read.
  return std::tuple{field("instance_id", registration.instance_id),
                    field("pid", registration.pid),
                    field("protocol", registration.protocol),
                    path_field("socket", registration.socket),
                    field("token", registration.token),
                    defaulted_field("features", registration.features)};
}

Result<Registration> deserialize_registration(std::string_view file_bytes) {
  Registration registration;
  json::Reader reader(file_bytes);
  auto read = message_fields::read_record(reader, "struct Registration", registration);
  // Runs only after a good record, so the first fault is the one reported; it refuses anything
  // left after the document.
  if (read) read = reader.finish();
  if (!read) return fail(read.error().to_error());
  return registration;
}

Result<std::string> serialize_registration(const Registration& registration) {
  std::string text;
  json::Writer out(text, json::Style::Pretty);
  RETURN_IF_ERROR(message_fields::write_record(out, registration));
  return text;
}

}  // namespace brindlex
