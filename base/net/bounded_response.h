// boundedResponse: an HTTPS response read whole, within a byte limit.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/async/cancel.h"
#include "base/async/task.h"
#include "base/net/http_session.h"

namespace mb {

inline constexpr const char* kHttpsRequestFailed = "The HTTPS request failed or returned an oversized response.";
inline constexpr const char* kHttpsResponseTooLarge = "The HTTPS response exceeded the size limit.";

struct HttpReply {
  std::string body;
  HttpResponse response;
};

// Sends `request` on `session` (its time-outs, cookies and redirect policy
// apply) and reads at most `maximum` body bytes.
// - A request URL that is not "https" fails with kHttpsRequestFailed before
//   anything is sent.
// - The final head must come from an "https" URL with a status in 200-299
//   and a declared length of at most `maximum`; otherwise kHttpsRequestFailed,
//   before any body byte is read.
// - A body of more than `maximum` bytes fails with kHttpsResponseTooLarge.
// - Transport failures (HttpError) and cancellation pass through unchanged.
Task<HttpReply> boundedResponse(HttpRequest request, std::shared_ptr<HttpSession> session, std::size_t maximum,
                                std::shared_ptr<CancelToken> cancel = nullptr);

}  // namespace mb
