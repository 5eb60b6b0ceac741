/*
 * Tests building and checking reports for the two protocol versions: command framing, matching a
 * response to its command, and turning device error reports into ErrorCode values. Reports are
 * byte vectors; byte 0 is the report id, and byte 1 is 0xFF in most cases here. In version 2.0
 * commands, byte 2 holds the first argument, and byte 3 packs the second and third arguments into
 * its high and low nibbles.
 */
#include "devio/report.h"

#include <gtest/gtest.h>

#include "devio/error_record.h"

namespace devio {
namespace {

using Bytes = std::vector<Byte>;

TEST(ReportFraming, ParameterCountDecidesShortOrLong) {
  struct Case {
    size_t params;
    Byte id;
    size_t length;
  };
  // The length is the four header bytes plus the parameters, with no padding: 0 parameters give 4
  // bytes and 3 give 7. From four parameters on, the id changes from 0x10 to 0x11.
  for (const Case& c : {Case{0, 0x10, 4}, Case{3, 0x10, 7}, Case{4, 0x11, 8}, Case{16, 0x11, 20}}) {
    SCOPED_TRACE(c.params);
    Bytes params(c.params, 0xAB);
    Bytes report = make_qrp20_command(0x05, 0x2, 0xA, params);
    EXPECT_EQ(report[0], c.id);
    EXPECT_EQ(report.size(), c.length);
    // Byte 3 packs 0x2 and 0xA into 0x2A.
    EXPECT_EQ(report[1], 0xFF);
    EXPECT_EQ(report[2], 0x05);
    EXPECT_EQ(report[3], 0x2A);
  }
}

TEST(ReportFraming, RootPingAndRegisterCommandsAreFullShortReports) {
  // These builders always give the full 7 bytes, unlike make_qrp20_command with few parameters;
  // the ping's last argument, 0x5A, lands in byte 6.
  EXPECT_EQ(make_root_ping(0xFF, 0x3, 0x5A), (Bytes{0x10, 0xFF, 0x00, 0x13, 0x00, 0x00, 0x5A}));
  EXPECT_EQ(make_qrp10_command(0xFF, kGetShortRegister, 0x02),
            (Bytes{0x10, 0xFF, 0x81, 0x02, 0x00, 0x00, 0x00}));
  // The parameters fill bytes 4 and 5, and byte 6 stays zero.
  EXPECT_EQ(make_qrp10_command(0x01, kSetShortRegister, 0x00, {0x01, 0x09}),
            (Bytes{0x10, 0x01, 0x80, 0x00, 0x01, 0x09, 0x00}));
}

TEST(ReportFraming, CheckingAQrp20Response) {
  const Bytes command = make_qrp20_command(0x03, 1, 0xB, {0x00});
  Bytes results;
  clear_error();
  // The response's header matches the command's, so it passes, and every byte after byte 3 is
  // copied into results.
  EXPECT_TRUE(check_qrp20_response(command, 1, 0xB,
                                   {0x11, 0xFF, 0x03, 0x1B, 0x01, 0x02, 0x03, 0x04}, results));
  EXPECT_EQ(results, (Bytes{0x01, 0x02, 0x03, 0x04}));

  // This 6-byte reply is rejected as too short.
  EXPECT_FALSE(check_qrp20_response(command, 1, 0xB, {0x10, 0xFF, 0x03, 0x1B, 0, 0}, results));
  EXPECT_EQ(error_record().err, CommandResponseTooShort);

  // Another software id answered: not ours.
  EXPECT_FALSE(check_qrp20_response(command, 1, 0xB, {0x10, 0xFF, 0x03, 0x1C, 0, 0, 0}, results));
  // Byte 3 is 0x1C against the command's 0x1B, which gives GeneralFailure with this text.
  EXPECT_EQ(error_record().err, GeneralFailure);
  EXPECT_STREQ(error_record().str, "response does not match command");
}

TEST(ErrorReports, DeviceCodesMapToErrorCodes) {
  struct Case {
    Byte kind;  // byte 2
    Byte code;  // byte 5
    ErrorCode expected;
  };
  // Kind 0xFF reads byte 5 as a 2.0 error code and kind 0x8F as a 1.0 one. Codes 10, 12 and 0xFF
  // for 2.0, and 13 and 0xFF for 1.0, map to each version's Other value.
  const Case cases[] = {
      {0xFF, 0, Qrp20Error0},        {0xFF, 2, Qrp20Error2},      {0xFF, 8, Qrp20Error8},
      {0xFF, 9, Qrp20Error9},        {0xFF, 10, Qrp20ErrorOther}, {0xFF, 12, Qrp20ErrorOther},
      {0xFF, 0xFF, Qrp20ErrorOther}, {0x8F, 0, Qrp10Error0},      {0x8F, 1, Qrp10Error1},
      {0x8F, 7, Qrp10Error7},        {0x8F, 12, Qrp10Error12},    {0x8F, 13, Qrp10ErrorOther},
      {0x8F, 0xFF, Qrp10ErrorOther}, {0x81, 7, NoError},  // a normal register answer is no error
                                                          // report
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " code " << int(c.code));
    EXPECT_EQ(error_code_of_report({0x10, 0xFF, c.kind, 0x05, 0x1A, c.code, 0x00}), c.expected);
  }
  EXPECT_EQ(qrp20_error_code(8), 52u);
  EXPECT_EQ(qrp20_error_code(12), 54u);
  EXPECT_EQ(qrp10_error_code(7), 15u);
  EXPECT_EQ(qrp10_error_code(13), 21u);
}

TEST(ErrorReports, WhichCommandAnErrorAnswers) {
  const Bytes register_command = make_qrp10_command(0xFF, kGetShortRegister, 0x02);
  const Bytes feature_command = make_qrp20_command(0x05, 1, 0xA);
  struct Case {
    const char* what;
    Bytes report;
    const Bytes* command;
    bool answers;
  };
  // An error answers a command when its bytes 3 and 4 repeat the command's bytes 2 and 3. In 1.0,
  // device index 0x00 in the error also answers a command sent to 0xFF; in 2.0 it does not. A
  // report with no error kind answers nothing.
  const Case cases[] = {
      {"1.0 same index", {0x10, 0xFF, 0x8F, 0x81, 0x02, 0x07, 0}, &register_command, true},
      {"1.0 index 00 answers FF", {0x10, 0x00, 0x8F, 0x81, 0x02, 0x07, 0}, &register_command, true},
      {"1.0 other register", {0x10, 0xFF, 0x8F, 0x81, 0x03, 0x07, 0}, &register_command, false},
      {"1.0 other device", {0x10, 0x02, 0x8F, 0x81, 0x02, 0x07, 0}, &register_command, false},
      {"2.0 same header", {0x10, 0xFF, 0xFF, 0x05, 0x1A, 0x08, 0}, &feature_command, true},
      {"2.0 index 00 does not answer FF",
       {0x10, 0x00, 0xFF, 0x05, 0x1A, 0x08, 0},
       &feature_command,
       false},
      {"2.0 other software id", {0x10, 0xFF, 0xFF, 0x05, 0x1B, 0x08, 0}, &feature_command, false},
      {"normal answer is no error", {0x10, 0xFF, 0x05, 0x1A, 0, 0, 0}, &feature_command, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_answers_command(c.report, *c.command), c.answers);
  }
}

TEST(ErrorReports, NormalAnswerMatchingTreatsMissingBytesAsZero) {
  const Bytes command{0x10, 0xFF, 0x05, 0x1A, 0x03};
  // Position 0 means byte 4, the first after the header. Only listed positions are compared, so
  // byte 5's 0x99 and the id 0x11 against 0x10 do not matter.
  EXPECT_TRUE(response_matches_command({0x11, 0xFF, 0x05, 0x1A, 0x03, 0x99, 0, 0}, command, {0}));
  EXPECT_FALSE(response_matches_command({0x11, 0xFF, 0x05, 0x1A, 0x04, 0, 0, 0}, command, {0}));
  // With no positions listed, the differing byte 4 is not compared.
  EXPECT_TRUE(response_matches_command({0x11, 0xFF, 0x05, 0x1A, 0x04, 0, 0, 0}, command));
  // Position 1 lies beyond the command: the answer must hold 0 there.
  EXPECT_TRUE(response_matches_command({0x10, 0xFF, 0x05, 0x1A, 0x03, 0x00, 0}, command, {1}));
  EXPECT_FALSE(response_matches_command({0x10, 0xFF, 0x05, 0x1A, 0x03, 0x01, 0}, command, {1}));
  // Header byte 2 differs, 0x06 against 0x05, and that fails even with no positions listed.
  EXPECT_FALSE(response_matches_command({0x10, 0xFF, 0x06, 0x1A, 0, 0, 0}, command));
}

}  // namespace
}  // namespace devio
