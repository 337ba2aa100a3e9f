/*
 * Tests how the aws error builders render text() and type_name(), how the unmarshal error shows
 * its bytes, and how error_code reads a code back. Coded and canceled errors are AWSError, with
 * each cause on a "caused by:" line. Request failures add a tab-indented status and request-id
 * line. Modelled errors use their code as the kind and show no status. Invalid parameters list one
 * line per fault. The list of modelled codes is checked for size, order and exact-case matching.
 */
#include "aws_client/base/errors.h"

#include <gtest/gtest.h>

namespace {

using aws::ParamFault;

TEST(AwsErrors, TextsAndKindNames) {
  // A plain error serves as the cause in several cases and renders only its message.
  core::Error plain = core::make_error("dial tcp: connection refused");
  struct Case {
    const char* what;
    core::Error error;
    std::string text;
    std::string kind;
  } cases[] = {
      {"coded, no cause", aws::coded_error("MissingRegion", "could not find region configuration"),
       "MissingRegion: could not find region configuration", "AWSError"},
      {"coded, one cause", aws::coded_error("RequestError", "send request failed", plain),
       "RequestError: send request failed\ncaused by: dial tcp: connection refused", "AWSError"},
      {"coded, two causes",
       aws::coded_error("Outer", "m", std::vector<core::Error>{plain, core::make_error("second")}),
       "Outer: m\ncaused by: dial tcp: connection refused\nsecond", "AWSError"},
      {"coded cause chain",
       aws::coded_error("SharedConfigLoadError", "failed to load config file, /h/.aws/config",
                        aws::coded_error("INIParseError", "line 2: empty section name")),
       "SharedConfigLoadError: failed to load config file, /h/.aws/config\n"
       "caused by: INIParseError: line 2: empty section name",
       "AWSError"},
      {"canceled", aws::request_canceled(core::make_error("context deadline exceeded")),
       "RequestCanceled: request context canceled\ncaused by: context deadline exceeded",
       "AWSError"},
      {"answered", aws::request_failure("ThrottlingException", "Rate exceeded", 400, "req-1"),
       "ThrottlingException: Rate exceeded\n\tstatus code: 400, request id: req-1",
       "RequestFailure"},
      {"answered, no request id, with cause",
       aws::request_failure("SerializationError", "failed to unmarshal response error", 500, "",
                            aws::unmarshal_error("error message missing", "")),
       "SerializationError: failed to unmarshal response error\n\tstatus code: 500, request id: \n"
       "caused by: UnmarshalError: error message missing",
       "RequestFailure"},
      {"modelled",
       aws::modelled_error("StateMachineDoesNotExist", "State Machine Does Not Exist", 400, "r"),
       "StateMachineDoesNotExist: State Machine Does Not Exist", "StateMachineDoesNotExist"},
      {"modelled without message", aws::modelled_error("InvalidArn", std::nullopt, 400, "r"),
       "InvalidArn: ", "InvalidArn"},
      {"one parameter fault",
       aws::invalid_params("StartExecutionInput",
                           {ParamFault{"minimum field size of 1", "StateMachineArn"}}),
       "InvalidParameter: 1 validation error(s) found.\n"
       "- minimum field size of 1, StartExecutionInput.StateMachineArn.\n",
       "InvalidParams"},
      {"two parameter faults",
       aws::invalid_params("StartExecutionInput",
                           {ParamFault{"minimum field size of 1", "Name"},
                            ParamFault{"missing required field", "StateMachineArn"}}),
       "InvalidParameter: 2 validation error(s) found.\n"
       "- minimum field size of 1, StartExecutionInput.Name.\n"
       "- missing required field, StartExecutionInput.StateMachineArn.\n",
       "InvalidParams"},
  };
  // Each case is checked both for its full text and for the kind name reported by type_name.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text) << c.what;
    EXPECT_EQ(c.error.type_name(), c.kind) << c.what;
  }
}

// The dump is indented by a tab only on its first row. It shows an offset, sixteen bytes in two
// groups of eight, and the printable text between bars, with non-printable bytes shown as dots,
// followed by the cause.
TEST(AwsErrors, UnmarshalErrorShowsTheBytesAsHexBeforeTheCause) {
  core::Error e =
      aws::unmarshal_error("failed decoding error message", "{\"__type\":\"x\",\"message\":1}\x01",
                           core::make_error("bad value"));
  EXPECT_EQ(
      e.text(),
      "UnmarshalError: failed decoding error message\n"
      "\t00000000  7b 22 5f 5f 74 79 70 65  22 3a 22 78 22 2c 22 6d  |{\"__type\":\"x\",\"m|\n"
      "00000010  65 73 73 61 67 65 22 3a  31 7d 01                 |essage\":1}.|\n"
      "caused by: bad value");
}

TEST(AwsErrors, ModelledCodes) {
  // The list holds 23 codes in sorted order, and each is recognised as modelled. Matching is
  // exact: a different case or a trailing space is not recognised.
  const auto codes = aws::codes::of(aws::codes::kModelled);
  EXPECT_EQ(codes.size(), 23u);
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
  for (auto c : codes) EXPECT_TRUE(aws::is_modelled_code(c)) << c;
  for (auto kind : {"AWSError", "RequestFailure", "InvalidParams"}) {
    EXPECT_FALSE(aws::is_modelled_code(kind)) << kind;
  }
  for (auto c : {"ThrottlingException", "", "invalidarn", "InvalidArn "}) {
    EXPECT_FALSE(aws::is_modelled_code(c)) << c;
  }
}

TEST(AwsErrors, CodeOfEachKind) {
  // error_code gives the code of coded and answered errors, InvalidParameter for parameter faults,
  // and an empty string for plain or default-constructed errors.
  EXPECT_EQ(aws::error_code(aws::coded_error("A", "m")), "A");
  EXPECT_EQ(aws::error_code(aws::request_failure("B", "m", 500, "")), "B");
  EXPECT_EQ(aws::error_code(aws::invalid_params("R", {{"x", "F"}})), "InvalidParameter");
  EXPECT_EQ(aws::error_code(aws::modelled_error("InvalidArn", "m", 400, "")), "InvalidArn");
  EXPECT_EQ(aws::error_code(core::make_error("plain")), "");
  EXPECT_EQ(aws::error_code(core::Error()), "");
}

}  // namespace
