// The reporting steps of client-side monitoring: each attempt that reached
// the exchange posts one ApiCallAttempt record, each call one ApiCall record,
// to the monitor's queue without waiting.
#pragma once

#include <memory>

#include "aws_client/call/phases.h"
#include "aws_client/monitoring/sender.h"

namespace aws {

struct CallState;

void report_attempt(Monitor& monitor, const CallState& st);
void report_call(Monitor& monitor, const CallState& st);

// Puts both steps first in the attempt-complete and call-complete phases.
void add_monitoring_steps(RequestPhases& phases, std::shared_ptr<Monitor> monitor);

}  // namespace aws
