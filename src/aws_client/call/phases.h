// The request phases: named lists of steps that every call of the client
// runs, in the order the attempt loop meets them. The AWS session supplies
// the defaults; the Step Functions client adds its protocol steps at the end
// of five lists when it is made.
//
// Client-side monitoring puts its reporting step first in two phases, with
// one line each before the client is made (on the session's configuration):
//   config.phases.attempt_complete.push_front({"monitoring-attempt", report_attempt});
//   config.phases.call_complete.push_front({"monitoring-call", report_call});
// (or, on a client already made, client.phases().attempt_complete.push_front(...)).
// Attempt complete runs once for every attempt that reached its send phase,
// before the retry step; call complete runs once, last, however the call
// ended. Both see the whole call state (status, request ID, error value,
// attempt times, retry count and decision, access key ID).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace aws {

struct CallState;

struct Step {
  std::string name;
  std::function<void(CallState&)> run;
};

class Phase {
 public:
  // With `stop_on_error`, a step that leaves an error value in the call state
  // stops the rest of the phase; without it, every step runs and each looks
  // at the state itself.
  Phase(std::string name, bool stop_on_error)
      : name_(std::move(name)), stop_on_error_(stop_on_error) {}

  void push_front(Step step) { steps_.insert(steps_.begin(), std::move(step)); }
  void push_back(Step step) { steps_.push_back(std::move(step)); }

  void run(CallState& state) const;

  const std::string& name() const { return name_; }
  bool stop_on_error() const { return stop_on_error_; }
  std::vector<std::string> step_names() const;

 private:
  std::string name_;
  bool stop_on_error_;
  std::vector<Step> steps_;
};

struct RequestPhases {
  Phase validate{"validate", true};
  Phase build{"build", true};
  Phase sign{"sign", false};
  Phase send{"send", false};
  Phase read_answer_metadata{"read answer metadata", false};
  Phase check_response{"check response", false};
  Phase read_answer{"read answer", false};
  Phase read_error_answer{"read error answer", false};
  Phase attempt_complete{"attempt complete", false};
  Phase after_retry_decision{"after retry decision", false};
  Phase call_complete{"call complete", false};
};

// The AWS session's phases: region and parameter checks; user agent with its
// execution-environment suffix; content length; the signature-age check and
// the exchange; the status check; back-off and retry count. The parameter
// check is the last step of validate.
RequestPhases session_phases();

// Adds the Step Functions client's protocol steps: the JSON 1.0 body and
// headers (build), Signature Version 4 (sign), the request ID (read answer
// metadata), the JSON answer (read answer) and the error decoding (read
// error answer).
void add_client_steps(RequestPhases& phases);

}  // namespace aws
