// The public surface of the proxy client core, for the VPN service and the
// VPN helper: nodes, subscriptions, connections, the server's addresses, the
// egress probe and the byte helpers they share.
#pragma once

#include "proxy/bytes.h"
#include "proxy/connection.h"
#include "proxy/error.h"
#include "proxy/node.h"
#include "proxy/plan.h"
#include "proxy/probe.h"
#include "proxy/resolver.h"
#include "proxy/serial_queue.h"
#include "proxy/subscription.h"
