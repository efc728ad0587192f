// The egress probe for the app: a task that runs the probe on the app's
// proxy thread (an Asio context of its own) and resumes on the GLib main
// context with the latency in milliseconds, or rethrows the probe's error.
#pragma once

#include "base/async/task.h"
#include "proxy/node.h"

namespace mb::proxy {

Task<double> probeEgressLatency(ProxyNode node, double timeoutSeconds);

}  // namespace mb::proxy
