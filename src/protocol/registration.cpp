#include "protocol/registration.h"

#include "base/utf8.h"
#include "json/reader.h"
#include "json/writer.h"

namespace brindlex {

Result<Registration> deserialize_registration(std::string_view file_bytes) {
  using json::Reader;
  Registration registration;
  Reader reader(file_bytes);
  auto read =
      reader.read_record("struct Registration",
                         {json::stream_member("instance_id", registration.instance_id, &Reader::read_text),
                          json::stream_member("pid", registration.pid, &Reader::read_u32),
                          json::stream_member("protocol", registration.protocol, &Reader::read_u32),
                          json::stream_member("socket", registration.socket, &Reader::read_path),
                          json::stream_member("token", registration.token, &Reader::read_text),
                          json::defaulted_stream_member("features", registration.features, &Reader::read_string_list)});
  if (read) read = reader.finish();
  if (!read) return fail(read.error().to_error());
  return registration;
}

Result<std::string> serialize_registration(const Registration& registration) {
  if (!is_valid_utf8(registration.socket)) return fail("path contains invalid UTF-8 characters");
  std::string text;
  json::Writer out(text, json::Style::Pretty);
  out.begin_object()
      .key("instance_id")
      .string(registration.instance_id)
      .key("pid")
      .unsigned_number(registration.pid)
      .key("protocol")
      .unsigned_number(registration.protocol)
      .key("socket")
      .string(registration.socket)
      .key("token")
      .string(registration.token)
      .key("features")
      .string_list(registration.features)
      .end_object();
  return text;
}

}  // namespace brindlex
