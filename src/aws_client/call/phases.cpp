/*
 * Runs a phase's steps in order and fills the default phase lists. The session's generic steps go
 * in first, and the Step Functions protocol steps are appended behind them on each client's copy.
 */
#include "aws_client/call/phases.h"

#include "aws_client/call/call.h"

namespace aws {

void Phase::run(CallState& state) const {
  for (const auto& step : steps_) {
    step.run(state);
    // Only phases built with stop_on_error halt here. In the others every step still runs after an
    // error, so each such step must check state.error itself.
    if (stop_on_error_ && state.error) return;
  }
}

std::vector<std::string> Phase::step_names() const {
  std::vector<std::string> names;
  names.reserve(steps_.size());
  for (const auto& s : steps_) names.push_back(s.name);
  return names;
}

// Order within each list is run order. Steps added later with push_back land behind these, so
// json-request in build runs after exec-env.
RequestPhases session_phases() {
  RequestPhases p;
  p.validate.push_back({"region", steps::check_region});
  p.validate.push_back({"parameters", steps::check_parameters});
  p.build.push_back({"user-agent", steps::set_user_agent});
  p.build.push_back({"exec-env", steps::add_exec_env});
  p.sign.push_back({"content-length", steps::set_content_length});
  p.send.push_back({"signature-age", steps::check_signature_age});
  p.send.push_back({"send", steps::send_request});
  p.check_response.push_back({"status", steps::check_status});
  p.after_retry_decision.push_back({"back-off", steps::back_off});
  p.after_retry_decision.push_back({"retry-count", steps::count_retry});
  return p;
}

// Appends only. A second call on the same phases would run each of these protocol steps twice.
void add_client_steps(RequestPhases& p) {
  p.build.push_back({"json-request", steps::build_json_request});
  p.sign.push_back({"sigv4", steps::sign_request});
  p.read_answer_metadata.push_back({"request-id", steps::read_request_id});
  p.read_answer.push_back({"json-answer", steps::read_json_answer});
  p.read_error_answer.push_back({"json-error", steps::read_json_error});
}

}  // namespace aws
