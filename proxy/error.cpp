/*
 * Gives each kind of proxy error its sentence and turns any caught exception into text to display.
 * The constructor decides whether the caller's message or a fixed text is kept, and errorText
 * later reads it back through description().
 */
#include "proxy/error.h"

#include "base/core/app_error.h"

namespace mb::proxy {

ProxyError::ProxyError(Kind kind, std::string message) : kind_(kind) {
  switch (kind) {
    case Kind::configuration:
    case Kind::unsupported:
    case Kind::malformed:
    // The four kinds above share this branch; the kinds below ignore the message they are given.
    case Kind::dial: description_ = std::move(message); break;
    case Kind::authentication: description_ = "The proxy response failed authentication"; break;
    case Kind::nonceExhausted: description_ = "The encrypted session reached its nonce limit; reconnect"; break;
    case Kind::bufferLimit: description_ = "The proxy exceeded its bounded buffering limit"; break;
    case Kind::randomness: description_ = "The system could not generate secure random bytes"; break;
    case Kind::closed: description_ = "The proxy connection is closed"; break;
    case Kind::timeout: description_ = "The proxy connection timed out"; break;
  }
}

// Rethrowing is the only standard way to look inside an exception_ptr. Handlers are tried in
// order, so ProxyError must stay ahead of its base std::exception.
std::string errorText(const std::exception_ptr& error) {
  if (!error) return "unknown";
  try {
    std::rethrow_exception(error);
  } catch (const ProxyError& e) {
    return e.description();
  } catch (const AppError& e) {
    return e.message();
  } catch (const std::exception& e) {
    std::string text = e.what();
    // An empty what() is replaced by the type's name, so that the text still tells something.
    return text.empty() ? std::string(typeid(e).name()) : text;
  } catch (...) {
    return "unknown";
  }
}

}  // namespace mb::proxy
