/*
 * Decodes the body of one upload initialisation or status reply into an UploadInitRaw.
 */
#include "core/api/upload_plan_records.hpp"

#include "core/json/decode.hpp"

namespace tovrel::api {

Result<UploadInitRaw> read_upload_init_response(std::string_view body) {
  return json::decode<UploadInitRaw>(body);
}

}  // namespace tovrel::api
