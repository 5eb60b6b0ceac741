/*
 * Holds the shared state of every update protocol: its flags, the controller that drives it, and
 * the handles that events name. Milestones go to eventHandle and progress goes to
 * ProgressHandle().
 */
#include "engine/dfu_protocol.h"

#include "engine/dfu_controller.h"
#include "engine/engine.h"

namespace engine {

DFUProtocol::DFUProtocol(DFUController& controller, uint32_t flags)
    : flags(flags), controller_(controller) {}

DFUProtocol::~DFUProtocol() = default;

ROVASTATUS DFUProtocol::SetPackage(const FirmwarePackage& package) {
  // Only the address is kept, so the package must stay alive while the protocol uses it.
  package_ = &package;
  return ROVA_SUCCESS;
}

Engine& DFUProtocol::engine() const {
  return controller_.engine();
}

void DFUProtocol::Milestone(uint32_t code) {
  engine().Dispatcher().Send(eventHandle, ROVA_EVT_DFU_MILESTONE, code);
}

ROVA_HANDLE DFUProtocol::ProgressHandle() const {
  // The receiver is preferred when there is one, else the bootloader device; the wireless protocol
  // overrides this.
  return receiverHandle != 0 ? receiverHandle : bootloaderHandle;
}

void DFUProtocol::Progress(int percent) {
  engine().Dispatcher().Send(ProgressHandle(), ROVA_EVT_DFU_PROGRESS,
                             static_cast<uint32_t>(percent));
}

bool DFUProtocol::Stopping() const {
  return controller_.Stopping();
}

}  // namespace engine
