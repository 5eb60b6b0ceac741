// What the update tests share: the sample image in a file, the order of events a job sends,
// and the job's outcome as the engine logs it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/text.h"
#include "tests/engine/support/engine_fixture.h"
#include "tools/firmware/sample_firmware.h"

namespace dfutest {

using enginetest::Event;

// A file in the sandbox's temporary folder, removed afterwards.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& content)
      : path_(std::filesystem::temp_directory_path() / name) {
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  std::string str() const { return path_.string(); }
  std::u16string u16() const { return engine::toUtf16(path_.string()); }

 private:
  std::filesystem::path path_;
};

// The sample receiver image (39.02.0034), as the tool carries it.
inline std::string SampleHex(const sample_firmware::ReceiverImageOptions& o = {}) {
  return sample_firmware::makeReceiverHex(o);
}

// Position of the first event from `from` on that matches; events.size() when none does.
template <class P>
size_t Find(const std::vector<Event>& events, P match, size_t from = 0) {
  for (size_t i = from; i < events.size(); ++i) {
    if (match(events[i])) return i;
  }
  return events.size();
}

inline auto Is(ROVA_EVENT code, uint32_t param) {
  return [=](const Event& e) { return e.code == code && e.param == param; };
}
inline auto Is(ROVA_HANDLE handle, ROVA_EVENT code, uint32_t param) {
  return [=](const Event& e) { return e.handle == handle && e.code == code && e.param == param; };
}

// The progress a job reported: each percent once, in order, never above 100.
inline std::vector<uint32_t> ProgressOf(const std::vector<Event>& events) {
  std::vector<uint32_t> out;
  for (const Event& e : events) {
    if (e.code == ROVA_EVT_DFU_PROGRESS) out.push_back(e.param);
  }
  return out;
}

inline std::vector<uint32_t> MilestonesOf(const std::vector<Event>& events) {
  std::vector<uint32_t> out;
  for (const Event& e : events) {
    if (e.code == ROVA_EVT_DFU_MILESTONE) out.push_back(e.param);
  }
  return out;
}

inline std::vector<uint32_t> OneToHundred() {
  std::vector<uint32_t> v;
  for (uint32_t i = 1; i <= 100; ++i) v.push_back(i);
  return v;
}

// The engine log's last lines without the register and bootloader traffic, for a failure's
// message.
inline std::string LogTail(const enginetest::LogCapture& log, size_t count = 60) {
  std::vector<std::string> kept;
  for (const std::string& line : log.Lines()) {
    if (line.find("CMD: ") != std::string::npos || line.find("RSP: ") != std::string::npos ||
        line.find("RCV-") != std::string::npos || line.find("SendCommand") != std::string::npos ||
        line.find("Writing 0X") != std::string::npos) {
      continue;
    }
    kept.push_back(line);
  }
  std::string out;
  for (size_t i = kept.size() > count ? kept.size() - count : 0; i < kept.size(); ++i) {
    out += kept[i] + "\n";
  }
  return out;
}

// The line the engine logs when a job ends: "DFU Thread has finished with ROVASTATUS=<text>".
inline std::string Finished(ROVASTATUS status) {
  return std::string("DFU Thread has finished with ROVASTATUS=") + Rova_ErrorToString(status);
}

}  // namespace dfutest
