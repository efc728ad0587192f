/*
 * Turns a transferred reply into a JSON object or an exception, then ties that object to the
 * listening process.
 */
#include "vpn/control_reply.h"

#include "base/core/app_error.h"

namespace mb::vpn {

Json interpretControlReply(long status, std::string_view body) {
  if (body.size() > kMaxControlReply || status < 100) throw AppError(kInvalidControlResponse);
  // Parsed before the status is judged, because a rejection's sentence is itself a member of the
  // body.
  Json reply = jsonObject(body, kMaxControlReply);
  if (status == 200) return reply;
  if (const std::string* message = stringMember(reply, "message")) throw AppError(*message);
  throw AppError(kHelperRejected);
}

void requireReplyFromPeer(const Json& reply, std::int32_t peerPid) {
  const Json* pid = member(reply, "pid");
  if (pid == nullptr || !pid->is_number_integer() || pid->get<std::int64_t>() != peerPid) {
    throw AppError(kInvalidControlResponse);
  }
}

}  // namespace mb::vpn
