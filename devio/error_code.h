// The error numbers shared by every layer of the library. The numbers are written to logs
// and kept in the per-thread error record, so they never change.
#pragma once

#include <cstdint>

namespace devio {

enum ErrorCode : uint32_t {
  NoError = 0,
  GeneralFailure = 1,
  CommandResponseTooShort = 2,
  NoResponse = 4,
  NotConnected = 5,
  SystemCallFailed = 6,
  InvalidDeviceHandle = 7,
  Qrp10Error0 = 8,
  Qrp10Error1 = 9,
  Qrp10Error2 = 10,
  Qrp10Error3 = 11,
  Qrp10Error4 = 12,
  Qrp10Error5 = 13,
  Qrp10Error6 = 14,
  Qrp10Error7 = 15,  // with Qrp10Error9, the register protocol's busy-like answers
  Qrp10Error8 = 16,
  Qrp10Error9 = 17,
  Qrp10Error10 = 18,
  Qrp10Error11 = 19,
  Qrp10Error12 = 20,
  Qrp10ErrorOther = 21,
  NotQrp20 = 22,
  WriteExceedsCollectionSize = 25,
  CannotPerformBlockingWriteOnReadThread = 26,
  CannotPerformWriteWithoutReadThreadRunning = 27,
  DeviceRemoved = 28,
  EmptyResponse = 29,
  NotPresent = 30,
  PlatformLibraryMissing = 31,
  NoFilePath = 32,
  CreateFileFailed = 33,
  GetAttributesFailed = 34,
  GetPreparsedDataFailed = 35,
  GetCapsFailed = 36,
  NotVendorUsagePage = 37,
  UnexpectedCollectionLayout = 38,
  WriteTimeout = 39,
  WriteError = 40,
  WindowCreationFailed = 41,
  PlatformCallFailed = 42,
  SubscribeCastFailed = 43,
  Qrp20Error0 = 44,
  Qrp20Error1 = 45,
  Qrp20Error2 = 46,
  Qrp20Error3 = 47,
  Qrp20Error4 = 48,
  Qrp20Error5 = 49,
  Qrp20Error6 = 50,
  Qrp20Error7 = 51,
  Qrp20Error8 = 52,
  Qrp20Error9 = 53,
  Qrp20ErrorOther = 54,
  Abandoned = 55,
  UnexpectedResponse = 56,
  FeatureError57 = 57,
  FeatureError58 = 58,
  FeatureError59 = 59,
  FeatureError60 = 60,
  WriteDeviceNotFunctioning = 61,
  BusThreadFailed = 62,
  RegisterNotificationFailed = 63,
  ArrivalCountMismatch = 65,
  ReentrantPendingChange = 66,
  FwVersionChanged = 67,
  SoftwareIdConflict = 68,
  NotVendorDevice = 70,
  WriteTooShort = 71,
  ShutDown = 72,
  NoRadioAnswered = 73,
  BluetoothDeviceInfoFailed = 74,
  FileHandleClosed = 75,
  InvalidConfigItem = 76,
  ReceiverEnumerationFailed = 77,
  PingMismatch = 78,

  // Device error codes by what they mean, where the library acts on the meaning.
  Qrp20Busy = Qrp20Error8,             // the device is busy: ping and send again
  Qrp20InvalidArgument = Qrp20Error2,  // also raised by features for their own arguments
};

// The enumerator's name ("NoResponse"), or "ErrorCode?" for a number that has none.
const char* error_code_name(ErrorCode err);

}  // namespace devio
